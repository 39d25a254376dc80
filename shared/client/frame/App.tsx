import { policyOf } from '../service/records';
import { AuthScreen } from '../service/AuthScreen';
import { ForceUpdateScreen } from '../service/ForceUpdateScreen';
import type { App as AppModels } from './app';
import { chooseScreen } from './frameModel';
import { MainScreen } from './MainScreen';
import { OnboardingScreen } from './OnboardingScreen';
import { useStore } from '../ui/useStore';

/** Fills the window with the screen the frame's rules choose, re-chosen on every change. */
export function App({ app }: { app: AppModels }) {
  const { token } = useStore(app.session.store);
  const { record } = useStore(app.update.store);
  const { showOnboarding } = useStore(app.onboarding.store);
  const screen = chooseScreen({ policy: policyOf(record), showOnboarding, token });
  switch (screen) {
    case 'force-update':
      return <ForceUpdateScreen update={app.update} />;
    case 'onboarding':
      return <OnboardingScreen onboarding={app.onboarding} />;
    case 'main':
      return <MainScreen app={app} />;
    default:
      return <AuthScreen session={app.session} frame={app.frame} />;
  }
}
