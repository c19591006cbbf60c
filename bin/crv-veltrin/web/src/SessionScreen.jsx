import { useState } from 'react';
import { asPermissions, formatDuration, permissionsWith, sessionName, switchablePermissions } from './logic.js';
import { texts } from './texts.js';
import { Button, PermissionRows, useNow } from './ui.jsx';

export function SessionScreen({ session, bridge }) {
  // Taken once: a permission that was off when the session screen appeared stays locked.
  const [switchable] = useState(() => switchablePermissions(session.permissions));

  return (
    <div className="flex flex-1 flex-col gap-5">
      <StatusPanel name={sessionName(session)} startedAt={session.startedAt} />
      <PermissionRows
        values={asPermissions(session.permissions)}
        enabled={(key) => switchable.has(key)}
        onChange={(key, value) =>
          bridge.setPermissions(session.sessionId, permissionsWith(session.permissions, key, value))
        }
      />
      <div className="mt-auto flex flex-col gap-3">
        <Button variant="destructive" size="lg" className="w-full" onClick={() => bridge.endSession(session.sessionId)}>
          {texts.endSession}
        </Button>
        <p className="text-center text-xs text-muted-foreground">{texts.closeHint}</p>
      </div>
    </div>
  );
}

function StatusPanel({ name, startedAt }) {
  const now = useNow();
  return (
    <div className="flex items-center gap-3 rounded-xl bg-primary/10 px-4 py-3 ring-1 ring-primary/25">
      <span className="size-2.5 shrink-0 animate-pulse rounded-full bg-primary" />
      <div className="flex flex-col">
        <p className="text-sm font-medium">{texts.sessionBody(name)}</p>
        <p className="text-xs text-muted-foreground" data-duration>
          {texts.duration(formatDuration(startedAt, now))}
        </p>
      </div>
    </div>
  );
}
