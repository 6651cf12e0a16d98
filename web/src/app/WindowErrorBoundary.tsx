// The outermost component of every window: an error in any component shows the failure screen
// instead of leaving the window blank.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { ServiceFailureScreen } from './startup/ServiceFailureScreen';

interface Props {
  children: ReactNode;
}

export class WindowErrorBoundary extends Component<Props, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('[window] a component failed', error, info.componentStack);
  }

  override render(): ReactNode {
    return this.state.failed ? <ServiceFailureScreen /> : this.props.children;
  }
}
