export { MemoryExplorerPage } from './MemoryExplorerPage';
export { fetchMemoryStructure, type MemoryDocument, type MemoryNode } from './memoryStructure';
