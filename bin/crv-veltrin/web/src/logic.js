// What the page shows, worked out from a UiState snapshot and the clock. Pure: the components
// only draw what these functions decide.
import { texts } from './texts.js';

export const PERMISSION_KEYS = ['control', 'clipboard', 'audio'];

// Which screen a snapshot shows: a request before a session before the ready screen, so a
// person is never kept from answering a request.
export function screenFor(state) {
  if (!state || state.connection === 'starting') return 'starting';
  if (state.approval) return 'request';
  if (state.session) return 'session';
  return 'ready';
}

// Seconds left until `at` (epoch ms); absent or 0 means none left. Halves round up.
export function secondsLeft(at, now) {
  if (!at) return 0;
  return Math.max(0, Math.round((at - now) / 1000));
}

// What the ready screen shows below its title.
export function readyView(state) {
  if (state.connection === 'online' && state.supportId && state.code) {
    return { subtitle: texts.readyBody, body: 'cards' };
  }
  const body =
    state.connection === 'outdated' ? 'outdated' : state.connection === 'offline' ? 'offline' : 'spinner';
  return { subtitle: texts.connecting, body };
}

// Whole minutes and two-digit seconds; minutes are not capped (75:03).
export function formatDuration(startedAt, now) {
  const n = Math.max(0, Math.round((now - startedAt) / 1000));
  return `${Math.floor(n / 60)}:${String(n % 60).padStart(2, '0')}`;
}

export function helperLabel(helper) {
  return helper.name ? `${helper.name} (${helper.email})` : helper.email;
}

export function sessionName(session) {
  if (!session.helper) return texts.someone;
  return session.helper.name || session.helper.email;
}

// The ID and the code are shown grouped ("123 456 789", "ABC-DEF"); the clipboard gets the bare
// characters, at most 64 UTF-16 units of them.
export function clipboardText(displayed) {
  return displayed.replace(/[\s-]/g, '').slice(0, 64);
}

// What Accept grants: only what the helper asked for, whatever the switches say.
export function grantedFrom(wanted, switches) {
  return Object.fromEntries(PERMISSION_KEYS.map((k) => [k, Boolean(wanted?.[k] && switches?.[k])]));
}

// The permissions that stay switchable for as long as the session screen stays: those on when
// it appeared. A permission the person took away cannot be handed back from here.
export function switchablePermissions(permissions) {
  return new Set(PERMISSION_KEYS.filter((k) => permissions?.[k]));
}

// The three booleans of a permissions object, absent ones false.
export function asPermissions(permissions) {
  return Object.fromEntries(PERMISSION_KEYS.map((k) => [k, Boolean(permissions?.[k])]));
}

export function permissionsWith(permissions, key, value) {
  return { ...asPermissions(permissions), [key]: value };
}

// Enter and Space must not answer a request the moment it appears (a person typing elsewhere
// when the window comes forward): a decision button takes them only after the person has moved
// the focus themselves, by Tab or by pointer.
export function decisionKeyBlocked(key, focusMovedByPerson) {
  return (key === 'Enter' || key === ' ' || key === 'Spacebar') && !focusMovedByPerson;
}
