export * from './llmSettingsSlice';
