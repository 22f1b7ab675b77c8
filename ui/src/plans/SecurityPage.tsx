import { PlaceholderPage } from '../app/PlaceholderPage';

export function SecurityPage() {
  return <PlaceholderPage title="Security & Data Privacy" />;
}
