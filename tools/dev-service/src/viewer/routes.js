'use strict';
// The viewer page under /viewer/: fixed files of this folder, nothing else from the disk.

const fs = require('node:fs');
const path = require('node:path');

const FILES = {
  '/viewer/': ['index.html', 'text/html; charset=utf-8'],
  '/viewer/viewer.js': ['viewer.js', 'text/javascript; charset=utf-8'],
  '/viewer/data-message.js': ['data-message.js', 'text/javascript; charset=utf-8'],
  '/viewer/keymap.js': ['keymap.js', 'text/javascript; charset=utf-8'],
  '/viewer/keyframe-worker.js': ['keyframe-worker.js', 'text/javascript; charset=utf-8'],
};

function registerViewerRoutes(router) {
  for (const [route, [file, type]] of Object.entries(FILES)) {
    router.add('GET', route, (req, res) => {
      // Read per request, so that an edited page needs no restart.
      const body = fs.readFileSync(path.join(__dirname, file));
      res.writeHead(200, {
        'content-type': type,
        'content-length': body.length,
        'cache-control': 'no-store',
      });
      res.end(body);
    });
  }
}

module.exports = { registerViewerRoutes };
