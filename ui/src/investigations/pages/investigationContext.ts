// What the investigation frame shares with the pages inside it: the attached
// resources, the loaded record, the input bar's text and handlers and the
// image previews. The frame provides it; pages and the details panel read it.
import { createContext, useContext, type KeyboardEvent } from 'react';
import type { ImageUploadItem } from '../../images';
import type { InvestigationRecord } from '../conversation';

export interface InputHandlers {
  onKeyDown?: (event: KeyboardEvent<HTMLTextAreaElement>) => void;
  onResourceSelect?: (resource: unknown) => void;
  onSend?: () => void;
  onStop?: () => void;
  isLoading: boolean;
  isStopping: boolean;
  onImageSelect?: (files: File[]) => void;
  onFileSelect?: (files: File[]) => void;
}

export interface AttachedAlert {
  raw_alert_id: unknown;
  text: string;
  title: string;
  source?: string;
  definition?: { source?: string; name?: string };
}
export interface AttachedService {
  id: unknown;
  name: string;
  service_name: string;
}
export interface AttachedRunbook {
  id: unknown;
  name: string;
  path?: string;
}
export interface AttachedIssue {
  id: unknown;
  title: string;
  status: string;
}
export interface AttachedResource {
  doc_type: string;
  name: string;
}

export interface InvestigationData {
  investigation: InvestigationRecord | null;
  isLoading: boolean;
  error: string | null;
  attachedAlerts: AttachedAlert[];
  attachedServices: AttachedService[];
  attachedRunbooks: AttachedRunbook[];
  attachedIssues: AttachedIssue[];
  attachedResources: AttachedResource[];
}

export interface InvestigationContextValue extends InvestigationData {
  onOpenAlertDrawer?: () => void;
  onRemoveResource?: (resource: AttachedResource) => void;
  inputValue: string;
  setInputValue: (value: string) => void;
  inputHandlers: InputHandlers;
  setInputHandlers: (handlers: InputHandlers) => void;
  imageItems: ImageUploadItem[];
  removeImage: (id: string) => void;
  retryUpload: (id: string) => void;
  clearImages: () => void;
  setInvestigationData: (fields: Partial<InvestigationData>) => void;
}

export const InvestigationContext = createContext<InvestigationContextValue | null>(null);

export function useInvestigationContext(): InvestigationContextValue {
  const value = useContext(InvestigationContext);
  if (!value) throw new Error('useInvestigationContext must be used within InvestigationLayout');
  return value;
}
