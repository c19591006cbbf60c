'use strict';
// Settings of the development service: built-in defaults, then a JSON file (--config or
// CORVANE_DEV_SERVICE_CONFIG), then the port from CORVANE_DEV_SERVICE_PORT and --port.

const fs = require('node:fs');
const path = require('node:path');

const DEFAULT_TICKET_KEY_FILE = path.resolve(__dirname, '../../../tests/keys/dev-ticket-key.json');

// Development accounts only; they exist so that `crv-agent register` can be tried out.
const DEFAULT_ACCOUNTS = [
  { email: 'dev@corvane.test', password: 'dev-password', displayName: 'Dev Helper' },
  {
    email: 'dev-2fa@corvane.test',
    password: 'dev-password',
    displayName: 'Dev Helper (2FA)',
    twoFactorCode: '123456',
  },
];

const DEFAULTS = Object.freeze({
  port: 3000,
  logLevel: 'info',
  accounts: DEFAULT_ACCOUNTS,
  supportCodeLifetimeSec: 600,
  ticketLifetimeSec: 900,
  renewTickets: true,
  requestTimeoutSec: 60,
  iceServers: [],
  outdatedAgentVersions: [],
  ticketKeyFile: DEFAULT_TICKET_KEY_FILE,
});

const KNOWN_KEYS = new Set(Object.keys(DEFAULTS));

class ConfigError extends Error {}

function fail(message) {
  throw new ConfigError(message);
}

function parsePort(text, source) {
  if (!/^\d+$/.test(String(text)) || Number(text) > 65535) {
    fail(`${source}: port must be an integer from 0 to 65535`);
  }
  return Number(text);
}

function positiveNumber(value, name) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) {
    fail(`${name} must be a positive number of seconds`);
  }
  return value;
}

function stringArray(value, name) {
  if (!Array.isArray(value) || value.some((v) => typeof v !== 'string')) {
    fail(`${name} must be an array of strings`);
  }
  return value;
}

function normalizeAccounts(accounts) {
  if (!Array.isArray(accounts)) fail('accounts must be an array');
  const seen = new Set();
  return accounts.map((a, i) => {
    const where = `accounts[${i}]`;
    if (!a || typeof a !== 'object') fail(`${where} must be an object`);
    for (const k of ['email', 'password']) {
      if (typeof a[k] !== 'string' || a[k] === '') fail(`${where}.${k} must be a non-empty string`);
    }
    if (a.twoFactorCode != null && (typeof a.twoFactorCode !== 'string' || !a.twoFactorCode)) {
      fail(`${where}.twoFactorCode must be a non-empty string when given`);
    }
    const email = a.email.toLowerCase();
    if (seen.has(email)) fail(`${where}.email ${a.email} is listed twice`);
    seen.add(email);
    return {
      email: a.email,
      password: a.password,
      userId: typeof a.userId === 'string' && a.userId ? a.userId : `user-${i + 1}`,
      displayName: typeof a.displayName === 'string' ? a.displayName : null,
      twoFactorCode: a.twoFactorCode ?? null,
    };
  });
}

function normalizeIceServers(list) {
  if (!Array.isArray(list)) fail('iceServers must be an array');
  return list.map((s, i) => {
    if (!s || typeof s !== 'object') fail(`iceServers[${i}] must be an object`);
    stringArray(s.urls, `iceServers[${i}].urls`);
    const out = { urls: s.urls };
    for (const k of ['username', 'credential']) {
      if (s[k] !== undefined) {
        if (typeof s[k] !== 'string') fail(`iceServers[${i}].${k} must be a string`);
        out[k] = s[k];
      }
    }
    return out;
  });
}

// Merges overrides onto the defaults and checks every value; throws ConfigError.
function resolveConfig(overrides = {}) {
  for (const k of Object.keys(overrides)) {
    if (!KNOWN_KEYS.has(k)) fail(`unknown setting "${k}"`);
  }
  const c = { ...DEFAULTS, ...overrides };
  const levels = ['silent', 'error', 'warn', 'info', 'debug'];
  if (!levels.includes(c.logLevel)) fail(`logLevel must be one of ${levels.join(', ')}`);
  if (typeof c.renewTickets !== 'boolean') fail('renewTickets must be true or false');
  if (typeof c.ticketKeyFile !== 'string' || !c.ticketKeyFile) fail('ticketKeyFile must be a path');
  return {
    port: parsePort(c.port, 'port'),
    logLevel: c.logLevel,
    accounts: normalizeAccounts(c.accounts),
    supportCodeLifetimeSec: positiveNumber(c.supportCodeLifetimeSec, 'supportCodeLifetimeSec'),
    ticketLifetimeSec: positiveNumber(c.ticketLifetimeSec, 'ticketLifetimeSec'),
    renewTickets: c.renewTickets,
    requestTimeoutSec: positiveNumber(c.requestTimeoutSec, 'requestTimeoutSec'),
    iceServers: normalizeIceServers(c.iceServers),
    outdatedAgentVersions: stringArray(c.outdatedAgentVersions, 'outdatedAgentVersions'),
    ticketKeyFile: c.ticketKeyFile,
  };
}

const USAGE = 'usage: node src/main.js [--port N] [--config file.json]';

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      out.help = true;
    } else if (arg === '--port' || arg === '--config') {
      if (i + 1 >= argv.length) fail(`${arg} needs a value\n${USAGE}`);
      out[arg.slice(2)] = argv[++i];
    } else {
      fail(`unknown argument ${arg}\n${USAGE}`);
    }
  }
  return out;
}

function readConfigFile(file) {
  let doc;
  try {
    doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    fail(`reading the config file ${file}: ${err.message}`);
  }
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) fail(`${file}: must hold a JSON object`);
  const { $comment, ...settings } = doc;
  // A key file named in the config is found beside the config, not beside the working folder.
  if (typeof settings.ticketKeyFile === 'string') {
    settings.ticketKeyFile = path.resolve(path.dirname(file), settings.ticketKeyFile);
  }
  return settings;
}

// The command line's view: returns {help} or the resolved config.
function loadConfig(argv, env) {
  const args = parseArgs(argv);
  if (args.help) return { help: true, usage: USAGE };
  const file = args.config ?? (env.CORVANE_DEV_SERVICE_CONFIG || undefined);
  const settings = file ? readConfigFile(file) : {};
  if (env.CORVANE_DEV_SERVICE_PORT) {
    settings.port = parsePort(env.CORVANE_DEV_SERVICE_PORT, 'CORVANE_DEV_SERVICE_PORT');
  }
  if (args.port !== undefined) settings.port = parsePort(args.port, '--port');
  if (env.CORVANE_DEV_SERVICE_LOG) settings.logLevel = env.CORVANE_DEV_SERVICE_LOG;
  return resolveConfig(settings);
}

module.exports = { resolveConfig, loadConfig, ConfigError, DEFAULTS, USAGE };
