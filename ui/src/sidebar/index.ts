export { Sidebar } from './Sidebar';
export { REFRESH_EVENT } from './useInvestigationHistory';
