import { Check, Copy, RefreshCw, ShieldAlert } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { clipboardText, readyView, secondsLeft } from './logic.js';
import { texts } from './texts.js';
import { Button, SmallLabel, Spinner, Title, useNow } from './ui.jsx';

export function ReadyScreen({ state, bridge }) {
  const view = readyView(state);
  return (
    <div className="flex flex-1 flex-col gap-6">
      <div className="flex flex-col gap-1.5">
        <Title>{texts.readyTitle}</Title>
        <p className="text-sm text-muted-foreground">{view.subtitle}</p>
      </div>
      {view.body === 'cards' && (
        <>
          <div className="flex flex-col gap-3">
            <ValueCard label={texts.yourId} value={state.supportId} bridge={bridge} />
            <ValueCard label={texts.code} value={state.code} bridge={bridge} />
          </div>
          <CodeExpiry expiresAt={state.codeExpiresAt} bridge={bridge} />
        </>
      )}
      {view.body === 'outdated' && (
        <div className="flex flex-1 flex-col items-center justify-center gap-4 text-center">
          <p className="text-sm text-muted-foreground">{texts.outdated}</p>
          <Button size="sm" onClick={() => bridge.download()}>
            {texts.download}
          </Button>
        </div>
      )}
      {(view.body === 'spinner' || view.body === 'offline') && (
        <div className="flex flex-1 flex-col items-center justify-center gap-3 text-center">
          <Spinner />
          {view.body === 'offline' && <p className="text-sm text-muted-foreground">{texts.offline}</p>}
        </div>
      )}
      <div className="mt-auto flex items-start gap-3 rounded-xl bg-warning/10 p-4 text-sm text-warning ring-1 ring-warning/20">
        <ShieldAlert className="size-5 shrink-0" />
        <p>{texts.warning}</p>
      </div>
    </div>
  );
}

function CodeExpiry({ expiresAt, bridge }) {
  const now = useNow();
  return (
    <div className="flex items-center justify-between">
      <span className="text-xs text-muted-foreground" data-countdown>
        {texts.codeExpires(secondsLeft(expiresAt, now))}
      </span>
      <Button variant="ghost" size="sm" onClick={() => bridge.refreshCode()}>
        <RefreshCw />
        {texts.newCode}
      </Button>
    </div>
  );
}

const COPIED_MS = 1500;

function ValueCard({ label, value, bridge }) {
  const [copied, setCopied] = useState(false);
  const timers = useRef(new Set());
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  const onCopy = () => {
    bridge.copy(clipboardText(value));
    setCopied(true);
    // Each press has its own timer; the first to run out clears the mark.
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setCopied(false);
    }, COPIED_MS);
    timers.current.add(timer);
  };

  const name = copied ? texts.copied : texts.copy;
  return (
    <div className="flex items-center justify-between rounded-xl bg-card/80 px-5 py-4 ring-1 ring-foreground/10">
      <div className="flex flex-col gap-1">
        <SmallLabel>{label}</SmallLabel>
        <div className="font-mono text-3xl font-medium tracking-wider tabular-nums">{value}</div>
      </div>
      <Button variant="outline" size="icon" aria-label={name} title={name} onClick={onCopy}>
        {copied ? <Check /> : <Copy />}
      </Button>
    </div>
  );
}
