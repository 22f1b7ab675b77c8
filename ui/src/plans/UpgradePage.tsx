import { Crown, ExternalLink } from 'lucide-react';
import { openExternal } from '../app/openExternal';
import { Button, Card, CardContent, CardHeader } from '../kit';
import { FeatureList } from './FeatureList';
import { PRICING_URL, WEB_APP_URL } from './links';

const INDIVIDUAL_FEATURES = [
  'Mac app with local processing',
  'Use your own AI key',
  'Limited integrations',
  'Local data processing only',
  'No collaboration features',
] as const;

const CREWLINE_FEATURES = [
  '80+ integrations included',
  'Centrally managed integrations with RBAC',
  'Agent access on Slack/OpsGenie/PagerDuty/JIRA/Linear',
  'AI model and token optimization owned by Morvane',
  'Automation support',
  'Advanced context sharing (wiki, service catalog, runbooks)',
  '100 investigation credits/month',
  'Up to 10 users',
  'Team collaboration & sharing',
  'Shared investigation workspace',
] as const;

/** The page at /upgrade: the free local product beside the team plan. */
export function UpgradePage() {
  return (
    <div className="mx-auto max-w-5xl px-6 py-10">
      <header className="mb-8 text-center">
        <h1 className="text-3xl font-semibold">Upgrade to Crewline Plan</h1>
        <p className="mt-2 text-muted-foreground">
          Unlock powerful team features, advanced integrations, and centralized management
        </p>
      </header>

      <div className="grid items-start gap-6 md:grid-cols-2">
        <Card data-testid="plan-individual">
          <CardHeader>
            <h2 className="text-xl font-semibold">Individual</h2>
            <p className="text-3xl font-bold">Free</p>
            <p className="text-sm text-muted-foreground">Perfect for using Morvane locally</p>
          </CardHeader>
          <CardContent className="space-y-6">
            <FeatureList items={INDIVIDUAL_FEATURES} />
            <div className="rounded-md border bg-muted px-4 py-3 text-center">
              <p className="font-medium">Current Plan</p>
              <p className="text-sm text-muted-foreground">Free to use locally</p>
            </div>
          </CardContent>
        </Card>

        <Card className="relative border-2 border-primary" data-testid="plan-crewline">
          <span className="absolute -top-3 left-1/2 -translate-x-1/2 rounded-full bg-primary px-3 py-0.5 text-xs font-medium text-primary-foreground">
            Most Popular
          </span>
          <CardHeader>
            <h2 className="flex items-center gap-2 text-xl font-semibold">
              <Crown className="size-5 text-warning" aria-hidden="true" />
              Crewline
            </h2>
            <p>
              <span className="text-3xl font-bold">$99</span>
              <span className="text-muted-foreground">/month</span>
            </p>
            <p className="text-sm text-muted-foreground">Collaborate and share investigations</p>
            <p className="text-sm font-medium text-success">Includes 15 day trial</p>
          </CardHeader>
          <CardContent className="space-y-6">
            <FeatureList items={CREWLINE_FEATURES} />
            <div className="space-y-2 text-center">
              <Button variant="primary" className="w-full" onClick={() => openExternal(WEB_APP_URL)}>
                Start Free Trial
              </Button>
              <p className="text-xs text-muted-foreground">No credit card required</p>
            </div>
          </CardContent>
        </Card>
      </div>

      <div className="mt-8 flex justify-center">
        <Button
          variant="outline"
          className="h-auto whitespace-normal py-2 text-center"
          onClick={() => openExternal(PRICING_URL)}
        >
          Visit the pricing page to learn about all plans: Crewline, Business, and Enterprise
          <ExternalLink className="size-4" aria-hidden="true" />
        </Button>
      </div>
    </div>
  );
}
