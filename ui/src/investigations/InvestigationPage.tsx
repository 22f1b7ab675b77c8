import { PlaceholderPage } from '../app/PlaceholderPage';

export function InvestigationPage() {
  return <PlaceholderPage title="New Investigation" />;
}
