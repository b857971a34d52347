#!/usr/bin/env node
// Runs one SQL statement with DuckDB and prints its rows, tab-separated, one
// a line: the reports' SQL examples where the duckdb command is not at hand
// (Debian has no package) but npm's @duckdb/node-api is:
//   npm install -g @duckdb/node-api
//   NODE_PATH=$(npm root -g) node tools/duckdb_query.js "SELECT ..."
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');

async function main() {
  const sql = process.argv[2];
  if (!sql) {
    process.stderr.write('usage: duckdb_query.js "SQL"\n');
    process.exit(2);
  }
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  const reader = await connection.runAndReadAll(sql);
  for (const row of reader.getRows()) process.stdout.write(row.map((v) => String(v)).join('\t') + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.message ? e.message : e) + '\n');
  process.exit(1);
});
