import { Minus, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { screenFor } from './logic.js';
import { ReadyScreen } from './ReadyScreen.jsx';
import { RequestScreen } from './RequestScreen.jsx';
import { SessionScreen } from './SessionScreen.jsx';
import { texts } from './texts.js';
import { Logo, Spinner } from './ui.jsx';

export function App({ bridge }) {
  const [state, setState] = useState(null);

  useEffect(() => {
    let mounted = true;
    // The state is read once the change stream is live, so that no change falls between the two;
    // a read that a change overtook is older than that change and is dropped.
    let changes = 0;
    const read = () => {
      const asked = changes;
      bridge.state().then(
        (s) => mounted && changes === asked && setState(s),
        () => {},
      );
    };
    const unlisten = bridge.onChange((s) => {
      changes += 1;
      setState(s);
    }, read);
    return () => {
      mounted = false;
      unlisten();
    };
  }, [bridge]);

  const screen = screenFor(state);
  return (
    <div className="flex h-full flex-col">
      <Header bridge={bridge} />
      <main className="flex min-h-0 flex-1 flex-col px-6 pt-4 pb-6" data-screen={screen}>
        {screen === 'starting' && <StartingScreen />}
        {screen === 'ready' && <ReadyScreen state={state} bridge={bridge} />}
        {screen === 'request' && (
          <RequestScreen key={state.approval.sessionId} approval={state.approval} bridge={bridge} />
        )}
        {screen === 'session' && (
          <SessionScreen key={state.session.sessionId} session={state.session} bridge={bridge} />
        )}
      </main>
    </div>
  );
}

function Header({ bridge }) {
  const onMouseDown = (e) => {
    if (e.button === 0 && !e.target.closest('button')) bridge.startDragging();
  };
  return (
    <header
      data-drag-region
      onMouseDown={onMouseDown}
      className="drag-region flex h-9 shrink-0 items-center gap-2 pl-4 text-xs font-medium text-muted-foreground select-none"
    >
      <Logo className="pointer-events-none size-3.5" />
      <span className="pointer-events-none">{texts.appName}</span>
      <div className="ml-auto flex h-full">
        <button
          type="button"
          aria-label={texts.minimize}
          title={texts.minimize}
          onClick={() => bridge.minimize()}
          className="grid h-full w-11 place-items-center transition-colors outline-none hover:bg-foreground/10 focus-visible:ring-[3px] focus-visible:ring-ring"
        >
          <Minus className="size-4" />
        </button>
        <button
          type="button"
          aria-label={texts.close}
          title={texts.close}
          onClick={() => bridge.close()}
          className="grid h-full w-11 place-items-center transition-colors outline-none hover:bg-close-hover hover:text-white focus-visible:ring-[3px] focus-visible:ring-ring"
        >
          <X className="size-4" />
        </button>
      </div>
    </header>
  );
}

function StartingScreen() {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3">
      <Spinner />
      <p className="text-xs text-muted-foreground">{texts.starting}</p>
    </div>
  );
}
