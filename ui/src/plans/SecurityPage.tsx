import { Cpu, ExternalLink, HardDrive, Shield, ShieldCheck, type LucideIcon } from 'lucide-react';
import { openExternal } from '../app/openExternal';
import { Button, Card, CardContent } from '../kit';
import { FeatureList } from './FeatureList';
import { MAC_APP_SECURITY_URL, PRIVACY_POLICY_URL, TERMS_OF_USE_URL } from './links';

const PILLARS: Array<{ icon: LucideIcon; title: string; text: string }> = [
  {
    icon: ShieldCheck,
    title: 'Isolated Environment',
    text: 'Operates independently without requiring permissions from Morvane to integrate with your tools and services.',
  },
  {
    icon: HardDrive,
    title: 'Local Data Storage',
    text: "Your credentials, your chats and your data, all remain within your Mac App when using your own AI provider's API keys.",
  },
  {
    icon: Cpu,
    title: 'Local Processing',
    text: 'Configuration file reading, tool connections, log processing, and insight generation all happen locally on your Mac.',
  },
];

const DATA_FLOW = [
  'Connects directly to your tools and integrations',
  'Data flows through your configured channels only',
  'Only analysis requests go to your chosen AI provider',
  'Data is not transmitted to Morvane servers',
] as const;

const linkClass = 'text-sm text-muted-foreground underline-offset-4 hover:text-foreground hover:underline';

/** The page at /security: where the user's data goes. */
export function SecurityPage() {
  return (
    <div className="mx-auto max-w-4xl px-6 py-10">
      <header className="mb-8 flex flex-col items-center text-center">
        <Shield className="mb-3 size-12 text-primary" aria-hidden="true" />
        <h1 className="text-3xl font-semibold">Security &amp; Data Privacy</h1>
        <p className="mt-2 text-muted-foreground">
          Your credentials, your chats and your data, all remain within your Mac App.
        </p>
      </header>

      <div className="grid gap-4 md:grid-cols-3">
        {PILLARS.map(({ icon: Icon, title, text }) => (
          <Card key={title}>
            <CardContent className="space-y-2">
              <Icon className="size-6 text-primary" aria-hidden="true" />
              <h2 className="font-semibold">{title}</h2>
              <p className="text-sm text-muted-foreground">{text}</p>
            </CardContent>
          </Card>
        ))}
      </div>

      <Card className="mt-6">
        <CardContent className="space-y-4">
          <h2 className="text-lg font-semibold">How Your Data Flows</h2>
          <FeatureList items={DATA_FLOW} />
        </CardContent>
      </Card>

      <div className="mt-8 flex flex-col items-center gap-4">
        <Button
          variant="outline"
          className="h-auto whitespace-normal py-2"
          onClick={() => openExternal(MAC_APP_SECURITY_URL)}
        >
          Learn more about Morvane Mac App security
          <ExternalLink className="size-4" aria-hidden="true" />
        </Button>
        <p className="flex items-center gap-2 text-muted-foreground">
          <button type="button" className={linkClass} onClick={() => openExternal(PRIVACY_POLICY_URL)}>
            Privacy Policy
          </button>
          <span aria-hidden="true">|</span>
          <button type="button" className={linkClass} onClick={() => openExternal(TERMS_OF_USE_URL)}>
            Terms of Use
          </button>
        </p>
      </div>
    </div>
  );
}
