export { Button, buttonVariants, type ButtonProps } from './button';
export { Input } from './input';
export { Label } from './label';
export { Card, CardContent, CardDescription, CardFooter, CardHeader, CardTitle } from './card';
export {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogOverlay,
  DialogPortal,
  DialogTitle,
  DialogTrigger,
} from './dialog';
export {
  DropdownMenu,
  DropdownMenuCheckboxItem,
  DropdownMenuContent,
  DropdownMenuGroup,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from './dropdown-menu';
export { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from './tooltip';
export { BackButton } from './back-button';
export { CenteredSpinner } from './spinner';
export { toast, dismissToast, useToasts, type ToastInput, type ToastVariant } from './toast';
export { Toaster } from './toaster';
