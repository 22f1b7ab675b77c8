import { ArrowLeft } from 'lucide-react';
import { useNavigate } from 'react-router';
import { Button } from './button';

/** Goes one step back in the history. */
export function BackButton({ className }: { className?: string }) {
  const navigate = useNavigate();
  return (
    <Button variant="outline" className={className} onClick={() => navigate(-1)}>
      <ArrowLeft className="size-4" />
      Back
    </Button>
  );
}
