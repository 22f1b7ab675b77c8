export * from './conversationsSlice';
