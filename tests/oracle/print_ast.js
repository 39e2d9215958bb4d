#!/usr/bin/env node
// Prints GraphQL documents with graphql-js 16 `print`, the layout the toolkit
// printer reproduces, as a second reference beside print_ast.py (which counts
// line lengths in code points and splits block strings at more line
// separators than graphql-js does).
//
//   print_ast.js [--omit-descriptions] FILE
//   print_ast.js [--omit-descriptions] --json FILE...
//
// Output as print_ast.py. graphql is looked up from TARVO_GRAPHQL_JS_DIR
// (a directory holding node_modules/graphql), then next to this repository's
// bench/ and root. Exit 3 when no graphql 16 is found.
'use strict';
const fs = require('fs');
const path = require('path');

function loadGraphql() {
  const root = path.join(__dirname, '..', '..');
  const dirs = [process.env.TARVO_GRAPHQL_JS_DIR, path.join(root, 'bench'), root].filter(Boolean);
  for (const dir of dirs) {
    try {
      const pkg = require(require.resolve('graphql/package.json', { paths: [dir] }));
      if (!pkg.version.startsWith('16.')) continue;
      return require(require.resolve('graphql', { paths: [dir] }));
    } catch (e) {
      // not in this directory
    }
  }
  return null;
}

const graphql = loadGraphql();
if (!graphql) {
  process.stderr.write('graphql 16 is not installed\n');
  process.exit(3);
}

function printFile(file, omitDescriptions) {
  const text = fs.readFileSync(file === '-' ? 0 : file, 'utf8');
  let doc = graphql.parse(text, { noLocation: true });
  if (omitDescriptions) {
    doc = graphql.visit(doc, {
      enter(node) {
        if (node.description) return { ...node, description: undefined };
        return undefined;
      },
    });
  }
  return graphql.print(doc);
}

let args = process.argv.slice(2);
let omit = false;
if (args[0] === '--omit-descriptions') {
  omit = true;
  args = args.slice(1);
}
if (args[0] === '--json') {
  const results = args.slice(1).map((file) => {
    try {
      return { file, out: printFile(file, omit) };
    } catch (e) {
      if (e instanceof graphql.GraphQLError) return { file, error: e.message };
      throw e;
    }
  });
  process.stdout.write(JSON.stringify(results, null, 1) + '\n');
} else if (args.length === 1) {
  try {
    process.stdout.write(printFile(args[0], omit) + '\n');
  } catch (e) {
    if (!(e instanceof graphql.GraphQLError)) throw e;
    process.stderr.write(e.toString() + '\n');
    process.exit(1);
  }
} else {
  process.stderr.write('usage: print_ast.js [--omit-descriptions] [--json] FILE...\n');
  process.exit(2);
}
