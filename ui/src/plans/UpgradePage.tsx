import { PlaceholderPage } from '../app/PlaceholderPage';

export function UpgradePage() {
  return <PlaceholderPage title="Upgrade" />;
}
