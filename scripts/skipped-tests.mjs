// Lists every skipped test with its reason, from the reports a test run leaves: CTest's JUnit files
// (*.xml, the reason is what GoogleTest printed after "Skipped"), Vitest's and Playwright's JSON
// reports (*.json). Usage: node scripts/skipped-tests.mjs REPORT...; a missing report is passed over.
import { existsSync, readFileSync } from 'node:fs';

const lines = [];

function unescapeXml(text) {
  return text
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&#(\d+);/g, (_, n) => String.fromCodePoint(Number(n)))
    .replace(/&amp;/g, '&');
}

function fromJUnit(label, xml) {
  for (const match of xml.matchAll(/<testcase\b([^>]*)>([\s\S]*?)<\/testcase>/g)) {
    const [, attributes, body] = match;
    if (!/<skipped\b/.test(body)) continue;
    const name = unescapeXml(/\bname="([^"]*)"/.exec(attributes)?.[1] ?? '?');
    const out = unescapeXml(/<system-out>([\s\S]*?)<\/system-out>/.exec(body)?.[1] ?? '');
    // GoogleTest: "file:line: Skipped", then the message up to its "[  SKIPPED ]" line.
    const reason = /: Skipped\n([\s\S]*?)\n\[  SKIPPED \]/.exec(out)?.[1] ?? /<skipped\b[^>]*message="([^"]*)"/.exec(body)?.[1];
    lines.push(`${label}: ${name}: ${(reason ?? 'no reason given').trim().replace(/\s*\n\s*/g, ' ')}`);
  }
}

function fromPlaywright(label, report) {
  const walk = (suite, path) => {
    for (const spec of suite.specs ?? []) {
      for (const test of spec.tests ?? []) {
        if (test.status !== 'skipped') continue;
        const note = (test.annotations ?? []).find((a) => a.type === 'skip' || a.type === 'fixme');
        lines.push(`${label}: ${[...path, spec.title].join(' › ')}: ${note?.description ?? 'no reason given'}`);
      }
    }
    for (const child of suite.suites ?? []) walk(child, [...path, child.title]);
  };
  for (const suite of report.suites ?? []) walk(suite, [suite.title]);
}

function fromVitest(label, report) {
  for (const file of report.testResults ?? []) {
    for (const test of file.assertionResults ?? []) {
      if (!['skipped', 'pending', 'todo'].includes(test.status)) continue;
      lines.push(`${label}: ${test.fullName ?? test.title}: ${test.meta?.skipReason ?? 'no reason given'}`);
    }
  }
}

for (const file of process.argv.slice(2)) {
  if (!existsSync(file)) continue;
  const label = file.replace(/^.*\//, '').replace(/\.(xml|json)$/, '');
  const text = readFileSync(file, 'utf8');
  if (file.endsWith('.xml')) fromJUnit(label, text);
  else {
    const report = JSON.parse(text);
    if (Array.isArray(report.testResults)) fromVitest(label, report);
    else fromPlaywright(label, report);
  }
}

console.log(`skipped tests: ${lines.length}`);
for (const line of lines) console.log(`  ${line}`);
