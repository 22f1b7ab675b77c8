import {
  Brain,
  ChevronsLeft,
  ChevronsRight,
  Crown,
  LogIn,
  LogOut,
  MessageSquarePlus,
  Plug,
  RefreshCw,
  Settings,
  Shield,
  MessagesSquare,
  SquareTerminal,
  Trash2,
  type LucideIcon,
} from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { Link, useLocation, useNavigate } from 'react-router';
import { useAppDispatch } from '../app/hooks';
import { APP_VERSION } from '../app/httpApi';
import { openExternal } from '../app/openExternal';
import { useAuth, useAuthAdapter } from '../auth';
import { setActiveConversation } from '../chat';
import {
  Button,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  Tooltip,
  TooltipContent,
  TooltipTrigger,
  toast,
} from '../kit';
import { cn } from '../lib/cn';
import { visibleText } from '../lib/visibleText';
import { emit } from '../platform';
import { entryCounters, entryTitle, type ListedEntry } from './historyModel';
import { useInvestigationHistory } from './useInvestigationHistory';
import { VersionIndicator } from './VersionIndicator';

export const SLACK_INVITE_URL = 'https://morvane.dev/slack';

interface NavLinkSpec {
  to: string;
  label: string;
  icon: LucideIcon;
  prefix?: boolean;
}

const LINKS: NavLinkSpec[] = [
  { to: '/integrations', label: 'Integrations', icon: Plug, prefix: true },
  { to: '/terminal', label: 'Terminal', icon: SquareTerminal },
  { to: '/settings', label: 'Settings', icon: Settings },
  { to: '/manage-memory', label: 'Memory', icon: Brain },
];

/** A row of the sidebar: icon and label, or the icon alone with a tooltip when collapsed. */
function Row({ collapsed, label, children }: { collapsed: boolean; label: string; children: ReactNode }) {
  if (!collapsed) return <>{children}</>;
  return (
    <Tooltip>
      <TooltipTrigger asChild>{children}</TooltipTrigger>
      <TooltipContent side="right">{label}</TooltipContent>
    </Tooltip>
  );
}

const rowClass = 'flex h-9 w-full items-center gap-3 rounded-md px-3 text-sm text-sidebar-foreground hover:bg-accent';

function HistoryItem({
  entry,
  active,
  onOpen,
  onDelete,
}: {
  entry: ListedEntry;
  active: boolean;
  onOpen: () => void;
  onDelete: () => void;
}) {
  const [hovered, setHovered] = useState(false);
  const { preview } = entry;
  const counters = entryCounters(entry);
  return (
    <li
      className={cn('group relative rounded-md', active ? 'bg-violet-pale' : 'hover:bg-accent')}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      data-testid="history-item"
    >
      <button type="button" onClick={onOpen} className="block w-full min-w-0 px-3 py-2 pr-8 text-left">
        <span className="block truncate text-sm font-medium">{visibleText(entryTitle(entry))}</span>
        {preview && <span className="block truncate text-xs text-muted-foreground">{visibleText(preview)}</span>}
        {counters.length > 0 && (
          <span className="mt-1 flex gap-2 text-xs text-muted-foreground">
            {counters.map((counter) => (
              <span key={counter}>{counter}</span>
            ))}
          </span>
        )}
      </button>
      {hovered && (
        <button
          type="button"
          aria-label="Delete investigation"
          onClick={(e) => {
            e.stopPropagation();
            onDelete();
          }}
          className="absolute top-2 right-2 rounded-sm p-1 text-muted-foreground hover:bg-destructive/10 hover:text-destructive"
        >
          <Trash2 className="size-3.5" />
        </button>
      )}
    </li>
  );
}

export function Sidebar() {
  const [collapsed, setCollapsed] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const history = useInvestigationHistory();
  const location = useLocation();
  const navigate = useNavigate();
  const dispatch = useAppDispatch();
  const { isSignedIn } = useAuth();
  const auth = useAuthAdapter();

  function newChat() {
    if (location.pathname === '/investigations') {
      void emit('new-investigation').catch((err) => console.error('Could not start a new investigation:', err));
    } else {
      void navigate('/investigations');
    }
  }

  function open(id: string) {
    dispatch(setActiveConversation(id));
    void navigate(`/investigations/${id}`);
  }

  async function confirmDeletion() {
    const id = confirmDelete;
    setConfirmDelete(null);
    if (!id) return;
    const failure = await history.remove(id);
    if (failure !== null) {
      toast({ title: 'Could not delete the investigation', description: failure, variant: 'destructive' });
      return;
    }
    if (location.pathname === `/investigations/${id}`) void navigate('/investigations');
  }

  async function logout() {
    try {
      await auth.signOut();
      void navigate('/sign-in');
    } catch (err) {
      console.error('Sign-out failed:', err);
    }
  }

  const isActive = (link: NavLinkSpec) =>
    link.prefix ? location.pathname.startsWith(link.to) : location.pathname === link.to;

  return (
    <aside
      className={cn(
        'flex h-full shrink-0 flex-col border-r bg-sidebar text-sidebar-foreground transition-[width]',
        collapsed ? 'w-16' : 'w-72',
      )}
      data-testid="sidebar"
    >
      <div className="p-3">
        <Row collapsed={collapsed} label="New chat">
          <Button variant="primary" className={cn('w-full', collapsed && 'px-0')} onClick={newChat} aria-label={collapsed ? 'New chat' : undefined}>
            <MessageSquarePlus className="size-4" />
            {!collapsed && 'New chat'}
          </Button>
        </Row>
      </div>

      <nav className="flex flex-col gap-0.5 px-3">
        {LINKS.map((link) => (
          <Row key={link.to} collapsed={collapsed} label={link.label}>
            <Link
              to={link.to}
              aria-label={collapsed ? link.label : undefined}
              aria-current={isActive(link) ? 'page' : undefined}
              className={cn(rowClass, isActive(link) && 'bg-violet-pale font-medium text-violet-deep', collapsed && 'justify-center px-0')}
            >
              <link.icon className="size-4 shrink-0" />
              {!collapsed && link.label}
            </Link>
          </Row>
        ))}
      </nav>

      <div className="mt-3 flex min-h-0 flex-1 flex-col border-t pt-3">
        {!collapsed && (
          <>
            <div className="flex items-center justify-between px-4 pb-2">
              <span className="text-xs font-semibold tracking-wide text-muted-foreground uppercase">History</span>
              <button
                type="button"
                title="Refresh investigation history"
                aria-label="Refresh investigation history"
                disabled={history.loading}
                onClick={history.refresh}
                className="rounded-sm p-1 text-muted-foreground hover:bg-accent disabled:opacity-50"
              >
                <RefreshCw className={cn('size-3.5', history.loading && 'animate-spin')} />
              </button>
            </div>
            <div className="min-h-0 flex-1 overflow-y-auto px-2" data-testid="history-list">
              {history.items.length === 0 ? (
                history.loading ? (
                  <p className="px-2 py-4 text-center text-sm text-muted-foreground">Loading investigation history...</p>
                ) : (
                  <div className="px-2 py-6 text-center text-sm text-muted-foreground">
                    <div className="text-2xl" aria-hidden="true">
                      📝
                    </div>
                    <p className="mt-2 font-medium">No investigation history found</p>
                    <p className="mt-1 text-xs">Start a new investigation to see it here!</p>
                  </div>
                )
              ) : (
                <ul className="flex flex-col gap-0.5 pb-2">
                  {history.items.map((entry) => (
                    <HistoryItem
                      key={entry.investigation_id}
                      entry={entry}
                      active={location.pathname === `/investigations/${entry.investigation_id}`}
                      onOpen={() => open(entry.investigation_id)}
                      onDelete={() => setConfirmDelete(entry.investigation_id)}
                    />
                  ))}
                </ul>
              )}
              {history.hasMore && (
                <div className="px-2 pb-3">
                  <Button size="sm" className="w-full" onClick={history.loadMore} disabled={history.loading}>
                    {history.loading ? 'Loading...' : 'Load More'}
                  </Button>
                </div>
              )}
            </div>
          </>
        )}
      </div>

      <div className="flex flex-col gap-0.5 border-t p-3">
        <Row collapsed={collapsed} label="Join Slack Community">
          <button type="button" className={cn(rowClass, collapsed && 'justify-center px-0')} onClick={() => openExternal(SLACK_INVITE_URL)} aria-label={collapsed ? 'Join Slack Community' : undefined}>
            <MessagesSquare className="size-4 shrink-0" />
            {!collapsed && 'Join Slack Community'}
          </button>
        </Row>
        <Row collapsed={collapsed} label="Security & Data Privacy">
          <Link to="/security" className={cn(rowClass, location.pathname === '/security' && 'bg-violet-pale text-violet-deep', collapsed && 'justify-center px-0')} aria-label={collapsed ? 'Security & Data Privacy' : undefined}>
            <Shield className="size-4 shrink-0" />
            {!collapsed && 'Security & Data Privacy'}
          </Link>
        </Row>

        <div className={cn('mt-2 flex items-center gap-2 px-1', collapsed && 'flex-col')} data-testid="product-row">
          <img src="/Icon.svg" alt="" className="size-7 shrink-0 rounded-md" />
          {!collapsed && <span className="text-sm font-semibold">Morvane</span>}
          <span className="text-xs text-muted-foreground">v{APP_VERSION}</span>
          <VersionIndicator collapsed={collapsed} />
        </div>

        <div className={cn('mt-1 flex items-center gap-1', collapsed && 'flex-col')}>
          {isSignedIn ? (
            <Row collapsed={collapsed} label="Logout">
              <button type="button" className={cn(rowClass, 'flex-1', collapsed && 'justify-center px-0')} onClick={() => void logout()} aria-label={collapsed ? 'Logout' : undefined}>
                <LogOut className="size-4 shrink-0" />
                {!collapsed && 'Logout'}
              </button>
            </Row>
          ) : (
            <Row collapsed={collapsed} label="Sign In">
              <button type="button" className={cn(rowClass, 'flex-1', collapsed && 'justify-center px-0')} onClick={() => navigate('/sign-in')} aria-label={collapsed ? 'Sign In' : undefined}>
                <LogIn className="size-4 shrink-0" />
                {!collapsed && 'Sign In'}
              </button>
            </Row>
          )}
          <Tooltip>
            <TooltipTrigger asChild>
              <Link to="/upgrade" aria-label="Upgrade to Crewline" className="rounded-md p-2 text-violet hover:bg-accent">
                <Crown className="size-4" />
              </Link>
            </TooltipTrigger>
            <TooltipContent side={collapsed ? 'right' : 'top'}>Upgrade to Crewline</TooltipContent>
          </Tooltip>
          <button
            type="button"
            aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
            title={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
            onClick={() => setCollapsed((c) => !c)}
            className="rounded-md p-2 text-muted-foreground hover:bg-accent"
          >
            {collapsed ? <ChevronsRight className="size-4" /> : <ChevronsLeft className="size-4" />}
          </button>
        </div>
      </div>

      <Dialog open={confirmDelete !== null} onOpenChange={(open) => !open && setConfirmDelete(null)}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Delete Investigation</DialogTitle>
            <DialogDescription>
              Are you sure you want to delete this investigation? This action cannot be undone and you will not be able
              to retrieve the investigation.
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button onClick={() => setConfirmDelete(null)}>Cancel</Button>
            <Button variant="primary" className="bg-destructive hover:bg-destructive/90" onClick={() => void confirmDeletion()}>
              Delete
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </aside>
  );
}
