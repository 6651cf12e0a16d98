import { Navigate, Route, Routes } from 'react-router';
import { ApplicationGate } from './ApplicationGate';
import { useAuth } from '../lib/auth/authContext';
import { NotFoundPage } from './startup/NotFoundPage';
import { StartupScreen } from './startup/StartupScreen';

function Landing() {
  const { bootstrapping } = useAuth();
  return bootstrapping ? <StartupScreen /> : <Navigate to="/app" replace />;
}

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/login" element={<Navigate to="/app" replace />} />
      <Route path="/" element={<Landing />} />
      {/* The desktop shell opens the page as /index.html. */}
      <Route path="/index.html" element={<Landing />} />
      <Route path="/app/*" element={<ApplicationGate />} />
      <Route path="*" element={<NotFoundPage />} />
    </Routes>
  );
}
