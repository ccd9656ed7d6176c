// Runs the tool's queries through tedious, a second TDS client, as user sa on database
// master, and prints what came back as JSON lines on stdout:
//   {"step": S, "row": {column: value, ...}}        one line per row
//   {"step": S, "done": rowCount}                   a request that succeeded
//   {"step": S, "error": message, "code": code}     a request that failed
// Usage: node query.js PORT [STEP...]; steps run in order on one connection:
//   exists  the existence query, as sp_executesql
//   exec    "exec p_lockinfo", as sp_executesql
//   call    p_lockinfo as an RPC by name, with both parameters 0
// Default steps: exists exec call. The password comes from MORVANE_TEST_PASSWORD only;
// MORVANE_TEST_REQUEST_TIMEOUT_MS sets the request time-out (default 15000);
// MORVANE_TEST_ENCRYPT=1 asks for TLS (default: none, as the stand-in offers none
// unless its scenario says "tls").
// Exit 0 when every step succeeded. Exit 1 when one failed or the connection did; the
// server's messages ("Msg N, Level L, State S: text") and the error go to stderr.
'use strict';

const { Connection, Request, TYPES } = require('tedious');

const port = Number(process.argv[2]);
const steps = process.argv.length > 3 ? process.argv.slice(3) : ['exists', 'exec', 'call'];
const password = process.env.MORVANE_TEST_PASSWORD;
const requestTimeout = Number(process.env.MORVANE_TEST_REQUEST_TIMEOUT_MS || 15000);
if (!Number.isInteger(port) || port <= 0 || password === undefined) {
  process.stderr.write('usage: MORVANE_TEST_PASSWORD=... node query.js PORT [exists|exec|call]...\n');
  process.exit(2);
}

const connection = new Connection({
  server: '127.0.0.1',
  authentication: { type: 'default', options: { userName: 'sa', password } },
  options: {
    port,
    database: 'master',
    encrypt: process.env.MORVANE_TEST_ENCRYPT === '1',
    trustServerCertificate: true,
    connectTimeout: 15000,
    requestTimeout,
  },
});

connection.on('errorMessage', (m) => {
  process.stderr.write(`Msg ${m.number}, Level ${m.class}, State ${m.state}: ${m.message}\n`);
});

let finished = false;
let failed = false;

function fail(err) {
  process.stderr.write(`error: ${err && err.message ? err.message : err}\n`);
  process.exit(1);
}

function line(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

function request(step, callback) {
  switch (step) {
  case 'exists':
    return [new Request("select name from sysobjects where name = 'p_lockinfo' and type = 'P'", callback), 'execSql'];
  case 'exec':
    return [new Request('exec p_lockinfo', callback), 'execSql'];
  case 'call': {
    const r = new Request('p_lockinfo', callback);
    r.addParameter('kill_lock_spid', TYPES.Bit, false);
    r.addParameter('show_spid_if_nolock', TYPES.Bit, false);
    return [r, 'callProcedure'];
  }
  default:
    return fail(`unknown step ${step}`);
  }
}

// Resolves once the step's request completed, successfully or not.
function run(step) {
  return new Promise((resolve) => {
    const [r, method] = request(step, (err, rowCount) => {
      if (err) {
        failed = true;
        line({ step, error: err.message, code: err.code });
      } else {
        line({ step, done: rowCount });
      }
      resolve();
    });
    r.on('row', (columns) => {
      const row = {};
      for (const c of columns)
        row[c.metadata.colName] = c.value;
      line({ step, row });
    });
    connection[method](r);
  });
}

connection.on('connect', async (err) => {
  if (err)
    return fail(err);
  for (const step of steps)
    await run(step);
  finished = true;
  connection.close();
});
connection.on('end', () => (finished ? process.exit(failed ? 1 : 0) : fail('connection closed early')));
connection.connect();
