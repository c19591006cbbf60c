'use strict';
// Event lines on stderr (stdout carries only the "listening" line that scripts read): time, level,
// message and fields. Callers pass ids and codes as fields; secrets never reach here.

const LEVELS = { error: 0, warn: 1, info: 2, debug: 3 };

function formatValue(v) {
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return JSON.stringify(String(v));
}

function createLogger(level = 'info', write = (line) => process.stderr.write(line)) {
  const max = level === 'silent' ? -1 : (LEVELS[level] ?? LEVELS.info);
  const emit = (lvl, message, fields = {}) => {
    if (LEVELS[lvl] > max) return;
    const parts = Object.entries(fields)
      .filter(([, v]) => v !== undefined)
      .map(([k, v]) => `${k}=${formatValue(v)}`);
    const head = `${new Date().toISOString()} ${lvl.toUpperCase().padStart(5)} dev_service: ${message}`;
    write(`${[head, ...parts].join(' ')}\n`);
  };
  return {
    error: (message, fields) => emit('error', message, fields),
    warn: (message, fields) => emit('warn', message, fields),
    info: (message, fields) => emit('info', message, fields),
    debug: (message, fields) => emit('debug', message, fields),
  };
}

module.exports = { createLogger, LEVELS };
