import { PlaceholderPage } from '../app/PlaceholderPage';

export function TerminalPage() {
  return <PlaceholderPage title="Terminal" />;
}
