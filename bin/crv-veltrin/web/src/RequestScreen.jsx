import { useEffect, useRef, useState } from 'react';
import { asPermissions, decisionKeyBlocked, grantedFrom, helperLabel, secondsLeft } from './logic.js';
import { texts } from './texts.js';
import { Button, PermissionRows, SmallLabel, Title, useNow } from './ui.jsx';

export function RequestScreen({ approval, bridge }) {
  const [switches, setSwitches] = useState(() => asPermissions(approval.wanted));
  const focusMoved = useFocusMovedByPerson();

  const answer = (accept) => bridge.answer(approval.sessionId, accept, grantedFrom(approval.wanted, switches));
  // A keyboard activation of Accept or Decline counts only once the person has moved the focus.
  const guardKeys = (e) => {
    if (decisionKeyBlocked(e.key, focusMoved.current)) e.preventDefault();
  };

  return (
    <div className="flex flex-1 flex-col gap-5">
      <div className="flex flex-col gap-1.5">
        <Title>{texts.requestTitle}</Title>
        <p className="text-sm text-muted-foreground">{texts.requestBody(helperLabel(approval.helper))}</p>
      </div>
      <div className="flex flex-col gap-2">
        <SmallLabel>{texts.allow}</SmallLabel>
        <PermissionRows
          values={switches}
          enabled={(key) => Boolean(approval.wanted?.[key])}
          onChange={(key, value) => setSwitches((s) => ({ ...s, [key]: value }))}
        />
      </div>
      <div className="mt-auto flex flex-col gap-3">
        <RequestCountdown expiresAt={approval.expiresAt} />
        <div className="grid grid-cols-2 gap-3">
          <Button variant="outline" size="lg" onClick={() => answer(false)} onKeyDown={guardKeys} onKeyUp={guardKeys}>
            {texts.decline}
          </Button>
          <Button size="lg" onClick={() => answer(true)} onKeyDown={guardKeys} onKeyUp={guardKeys}>
            {texts.accept}
          </Button>
        </div>
      </div>
    </div>
  );
}

function RequestCountdown({ expiresAt }) {
  const now = useNow();
  return (
    <p className="text-center text-xs text-muted-foreground" data-countdown>
      {texts.autoDecline(secondsLeft(expiresAt, now))}
    </p>
  );
}

// When a request appears nothing keeps the keyboard focus (a button clicked before, say Minimize,
// would otherwise still hold it); the returned flag turns true once the person tabs or points.
function useFocusMovedByPerson() {
  const moved = useRef(false);
  useEffect(() => {
    const active = document.activeElement;
    if (active && active !== document.body && typeof active.blur === 'function') active.blur();
    const onKey = (e) => {
      if (e.key === 'Tab') moved.current = true;
    };
    const onPointer = () => {
      moved.current = true;
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('pointerdown', onPointer, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('pointerdown', onPointer, true);
    };
  }, []);
  return moved;
}
