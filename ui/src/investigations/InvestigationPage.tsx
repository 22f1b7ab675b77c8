import { useParams } from 'react-router';
import { InvestigationDetailPage } from './pages/InvestigationDetailPage';
import { InvestigationLayout } from './pages/InvestigationLayout';
import { NewInvestigationPage } from './pages/NewInvestigationPage';

/** "/investigations" starts an investigation; "/investigations/:id" shows a stored one. */
export function InvestigationPage() {
  const { id } = useParams();
  return (
    <InvestigationLayout showDetails={Boolean(id)}>
      {id ? <InvestigationDetailPage key={id} id={id} /> : <NewInvestigationPage />}
    </InvestigationLayout>
  );
}
