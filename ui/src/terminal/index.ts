export * from './terminalSlice';
