#!/usr/bin/env node
'use strict';
// Command line: node src/main.js [--port N] [--config file.json]. Prints one line with the URL on
// stdout once listening (scripts and tests read it) and ends cleanly on SIGINT and SIGTERM.

const { loadConfig, ConfigError } = require('./config');
const { createDevService, HOST } = require('./service');

async function main() {
  let config;
  try {
    config = loadConfig(process.argv.slice(2), process.env);
  } catch (err) {
    if (!(err instanceof ConfigError)) throw err;
    process.stderr.write(`dev-service: ${err.message}\n`);
    return 2;
  }
  if (config.help) {
    process.stdout.write(`${config.usage}\n`);
    return 0;
  }
  let service;
  let port;
  try {
    service = createDevService(config);
    port = await service.listen();
  } catch (err) {
    process.stderr.write(`dev-service: ${err.message}\n`);
    return 1;
  }
  process.stdout.write(`dev-service listening on http://${HOST}:${port}\n`);
  await new Promise((resolve) => {
    process.once('SIGINT', resolve);
    process.once('SIGTERM', resolve);
  });
  await service.close();
  return 0;
}

main().then(
  (code) => {
    process.exitCode = code;
  },
  (err) => {
    process.stderr.write(`dev-service: ${err.stack || err}\n`);
    process.exitCode = 1;
  },
);
