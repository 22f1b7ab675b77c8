// The rest of the interface reaches the shell through this module only.
export { invoke, listen, emit, errorText, isBrowserHost, isWorkerFailure } from './ipc';
