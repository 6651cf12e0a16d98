// The Ulko runtime contract: GET /api/ulko/runtime-config (service token) answers where the data,
// the speech model, the vault and its inbox lie:
//   {"schema_version": 1, "data_dir", "model_dir", "vault_path", "inbox_path", "product_name"}
// data_dir is QEL_DATA_DIR (else a folder below the system's temporary folder), model_dir is
// data_dir/models, the vault is data_dir/vault with the inbox "Inbox"; the vault and the inbox are
// created at start so that a recording can be placed at once.
//
//
// The area's documents live in memory (two sample meetings unless "ulko-empty"); POST
// /api/ulko/process takes every Markdown file of the inbox that is not yet known in as a transcript.
// GET /vault/file answers only documents of this list, never other paths. The chat answers by the
// words of the message: "rename"/"umbenennen" proposes a speaker rename, "ticket" drafts a ticket,
// "replace"/"ersetze" proposes a text replacement, anything else gets a Markdown answer. GET
// /_standin/ulko/requests lists the chat and action bodies received; POST
// /_standin/ulko/fail-next-process makes the next take-over answer 500.
//
// Switches (ORVEL_STANDIN_SCENARIO)
//   ulko-config-status=N   the contract request answers HTTP N with {"detail": "ulko_unavailable"}
//   ulko-config=FILE       the contract is the JSON object in FILE, merged over the default one
//   ulko-empty             no sample documents
//   ulko-chat-fail         the chat answers 503 with the provider failure "provider.unavailable"
//   ulko-process-fail=N    the first N take-overs (POST /api/ulko/process) answer 500
//   ulko-chat-ms=T         the chat waits T milliseconds before answering
import { mkdirSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readJsonLimited, readLimited } from '../limited-read.mjs';

const SAMPLE_TRANSCRIPT = `---
title: "Weekly sync"
date: 2026-01-12
---

**Speaker 1**
*00:00*
Good morning, let's start with the release.
The build is green.
**Anna**
*00:42*
<img src=x onerror="window.__ulkoInjected = 1">Then we ship on Friday.
**Speaker 1**
Agreed.
`;

const SAMPLE_NOTE = `---
title: "Design review"
tags: [design, review]
---

# Design review

- Decision: keep the **two-column** layout.
- Owner: Anna

---
<details>
<summary>Full transcript</summary>

**Anna**
We keep the layout.
**Ben**
<script>window.__ulkoInjected = 2</script>Fine with me.
</details>
`;

function frontmatterTitle(content) {
  const match = /^---\r?\n([\s\S]*?)\r?\n---/.exec(content);
  const line = match?.[1].split(/\r?\n/).find((l) => l.startsWith('title:'));
  if (!line) return '';
  return line
    .slice('title:'.length)
    .trim()
    .replace(/^"(.*)"$/, '$1');
}

function setFrontmatterTitle(content, title) {
  const quoted = JSON.stringify(title);
  const match = /^---\r?\n([\s\S]*?)\r?\n---/.exec(content);
  if (!match) return `---\ntitle: ${quoted}\n---\n\n${content}`;
  const lines = match[1].split(/\r?\n/).filter((l) => !l.startsWith('title:'));
  return `---\ntitle: ${quoted}\n${lines.join('\n')}${lines.length ? '\n' : ''}---${content.slice(match[0].length)}`;
}

export function register(api) {
  const { env, route, scenario, numberSwitch, send, log, readJsonBody } = api;
  const dataDir = env.QEL_DATA_DIR || join(tmpdir(), `orvel-standin-${process.pid}`);
  const vault = join(dataDir, 'vault');
  const contract = {
    schema_version: 1,
    data_dir: dataDir,
    model_dir: join(dataDir, 'models'),
    vault_path: vault,
    inbox_path: join(vault, 'Inbox'),
    product_name: 'Orvel',
  };
  const override = scenario.get('ulko-config');
  if (override) {
    try {
      Object.assign(contract, readJsonLimited(override));
    } catch (error) {
      log(`ulko-config unreadable: ${error.message}`);
    }
  }
  try {
    mkdirSync(contract.inbox_path, { recursive: true });
  } catch (error) {
    log(`ulko inbox not created: ${error.message}`);
  }
  const status = numberSwitch(scenario, 'ulko-config-status');
  const docs = new Map();
  const requests = [];
  let processFailures = numberSwitch(scenario, 'ulko-process-fail') ?? 0;
  const chatDelay = numberSwitch(scenario, 'ulko-chat-ms') ?? 0;
  api.state.ulko = { contract, docs, requests };

  const put = (path, kind, content, created, extra = {}) => {
    const name = path.split('/').pop();
    docs.set(path, {
      path,
      title: frontmatterTitle(content) || name.replace(/\.md$/, ''),
      kind,
      created,
      modified: created,
      tags: [],
      participants: [],
      name,
      content,
      ...extra,
    });
  };
  if (!scenario.has('ulko-empty')) {
    const day = (offset) => new Date(Date.now() - offset * 86_400_000).toISOString();
    put('Inbox/2026-01-12 Weekly sync.md', 'transcript', SAMPLE_TRANSCRIPT, day(1), { participants: ['Anna'], tags: ['team'] });
    put('Meetings/Design review.md', 'note', SAMPLE_NOTE, day(3), { participants: ['Anna', 'Ben'], tags: ['design', 'review', 'team'] });
  }
  const known = (req, res, path) => {
    const doc = typeof path === 'string' ? docs.get(path) : undefined;
    if (!doc) send(req, res, 404, { detail: { code: 'ulko.not_found' } });
    return doc;
  };
  const touch = (doc, content) => {
    doc.content = content;
    doc.title = frontmatterTitle(content) || doc.title;
    doc.modified = new Date().toISOString();
  };

  route('GET', '/api/ulko/runtime-config', (req, res) => {
    if (status && status !== 200) {
      send(req, res, status, { detail: 'ulko_unavailable' });
      return;
    }
    send(req, res, 200, contract);
  });

  route('GET', '/api/ulko/list', (req, res, { url }) => {
    const limit = Math.max(1, Math.min(500, Number(url.searchParams.get('limit')) || 200));
    const items = [...docs.values()].slice(0, limit).map(({ content, ...item }) => item);
    send(req, res, 200, { items });
  });

  route('GET', '/vault/file', (req, res, { url }) => {
    const doc = known(req, res, url.searchParams.get('path'));
    if (doc) send(req, res, 200, { path: doc.path, content: doc.content });
  });

  route('PUT', '/api/ulko/file', async (req, res) => {
    const body = await readJsonBody(req);
    const doc = known(req, res, body?.path);
    if (!doc) return;
    if (typeof body.content !== 'string') return send(req, res, 422, { detail: { code: 'ulko.invalid_content' } });
    touch(doc, body.content);
    send(req, res, 200, { ok: true });
  });

  route('POST', '/api/ulko/process', (req, res) => {
    if (processFailures > 0) {
      processFailures -= 1;
      return send(req, res, 500, { detail: { code: 'ulko.process_failed' } });
    }
    let imported = 0;
    let names = [];
    try {
      names = readdirSync(contract.inbox_path).filter((name) => name.endsWith('.md'));
    } catch (error) {
      log(`ulko inbox unreadable: ${error.message}`);
    }
    for (const name of names) {
      const path = `Inbox/${name}`;
      if (docs.has(path)) continue;
      let text;
      try {
        text = readLimited(join(contract.inbox_path, name));
      } catch (error) {
        log(`ulko inbox file skipped: ${error.message}`);
        continue;
      }
      put(path, 'transcript', text, new Date().toISOString());
      imported += 1;
    }
    send(req, res, 200, { ok: true, imported });
  });

  route('POST', '/api/ulko/action', async (req, res) => {
    const body = await readJsonBody(req);
    requests.push({ kind: 'action', body });
    const doc = known(req, res, body?.path);
    if (!doc) return;
    const args = body.args && typeof body.args === 'object' ? body.args : {};
    let ok = true;
    switch (body.action) {
      case 'set_title':
        if (typeof args.title === 'string' && args.title.trim()) touch(doc, setFrontmatterTitle(doc.content, args.title.trim()));
        else ok = false;
        break;
      case 'rename_speaker':
        if (typeof args.from === 'string' && typeof args.to === 'string' && doc.content.includes(`**${args.from}**`)) {
          touch(doc, doc.content.split(`**${args.from}**`).join(`**${args.to}**`));
        } else ok = false;
        break;
      case 'set_tags':
        doc.tags = Array.isArray(args.tags) ? args.tags.filter((t) => typeof t === 'string') : [];
        doc.modified = new Date().toISOString();
        break;
      case 'replace_text':
        if (typeof args.find === 'string' && args.find && doc.content.includes(args.find)) {
          touch(doc, doc.content.split(args.find).join(String(args.replace ?? '')));
        } else ok = false;
        break;
      default:
        ok = false;
    }
    send(req, res, 200, { ok });
  });

  route('POST', '/api/ulko/suggest-title', async (req, res) => {
    const body = await readJsonBody(req);
    const doc = known(req, res, body?.path);
    if (doc) send(req, res, 200, { title: `${doc.title} – summary` });
  });

  route('POST', '/api/ulko/chat', async (req, res) => {
    const body = await readJsonBody(req);
    requests.push({ kind: 'chat', body });
    if (chatDelay) await api.sleep(chatDelay);
    if (scenario.has('ulko-chat-fail')) {
      return send(req, res, 503, { detail: { code: 'provider.unavailable', retryable: true } });
    }
    const message = typeof body?.message === 'string' ? body.message : '';
    const paths = Array.isArray(body?.paths) ? body.paths : [];
    const provenance = { provider_class: 'local', driver: 'ollama', role: 'assistance', context_mode: 'full', fallback: false };
    if (/rename|umbenennen/i.test(message)) {
      return send(req, res, 200, {
        type: 'proposal',
        action: 'rename_speaker',
        args: { from: 'Speaker 1', to: 'Ben' },
        message: 'Speaker 1 sounds like Ben.',
        provenance,
      });
    }
    if (/ticket/i.test(message)) {
      return send(req, res, 200, {
        type: 'proposal',
        action: 'draft_ticket',
        args: { title: 'Ship the release', description: 'Ship on Friday after the green build.', labels: ['release', 'team'] },
        message: 'Here is a ticket draft.',
        provenance: { ...provenance, provider_class: 'remote' },
      });
    }
    if (/replace|ersetze/i.test(message)) {
      return send(req, res, 200, {
        type: 'proposal',
        action: 'replace_text',
        args: { find: "Good morning, let's start with the release.", replace: 'Hello' },
        message: '',
        provenance,
      });
    }
    const about = paths.length ? `${paths.length} meetings` : body?.path ? `"${docs.get(body.path)?.title ?? body.path}"` : 'nothing';
    send(req, res, 200, {
      type: 'answer',
      message: `**Summary** of ${about}:\n\n- The build is green.\n- Release on Friday.\n\n<img src=x onerror="window.__ulkoInjected = 3">`,
      provenance: { ...provenance, context_mode: paths.length > 1 ? 'compact' : 'full' },
      context_partial: paths.length > 1,
    });
  });

  route('POST', '/api/vandry/ticket-deeplink', async (req, res) => {
    const body = await readJsonBody(req);
    const title = typeof body?.title === 'string' ? body.title : '';
    send(req, res, 200, { url: `https://gitlab.example.invalid/team/-/issues/new?issue%5Btitle%5D=${encodeURIComponent(title)}` });
  });

  route('GET', '/_standin/ulko/requests', (req, res) => send(req, res, 200, { requests }));
  route('POST', '/_standin/ulko/fail-next-process', (req, res) => {
    processFailures += 1;
    send(req, res, 200, { failures: processFailures });
  });
}
