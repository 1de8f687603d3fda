// From a registration to a key, in Debian's chromium against two consoles over one fresh store
// (run.sh): one started with --signing-key, one without. The program's registration and an
// imported offline file make two requests; the same machine registering again joins its own;
// a request is claimed, noted and moved to contacted; a product key and an evaluation key are
// issued, downloaded and checked by kv_key (kv-key-fixture check) against the machine's record,
// the record after a memory upgrade, the other machine's, a tampered copy and a day after the
// evaluation's last; a viewer and the console without the signing key cannot issue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { password, seed, session as sessionAt, shot } from './browser.mjs';

const base = process.env.CONSOLE_URL;
const plainBase = process.env.CONSOLE_PLAIN_URL;
const fixture = process.env.KEY_FIXTURE;
const verifyingKey = process.env.VERIFYING_KEY;

const day = (offset) => new Date(Date.now() + offset * 86400000).toISOString().slice(0, 10);

const session = (url = base) => sessionAt(url);

async function logIn(page, name) {
  await page.goto('/login');
  await page.fill('input[name=name]', name);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/', `${name} logged in`);
}

async function submit(page, selector) {
  await Promise.all([page.waitForLoadState('load'), page.click(selector)]);
}

// The requests listed on the Requests page: their links and row texts.
async function listed(page, query = '') {
  await page.goto(`/requests${query}`);
  const rows = page.locator('#requests tbody tr');
  const out = [];
  for (let i = 0; i < await rows.count(); ++i) {
    out.push({ href: await rows.nth(i).locator('a').first().getAttribute('href'),
      text: await rows.nth(i).textContent() });
  }
  return out;
}

// kv_key's verdict on a key file against a request record, today or on a given day.
function check(file, record, today = day(0)) {
  const [status, differing, agreeing] = execFileSync(fixture,
    ['check', verifyingKey, today, file], { input: record }).toString().trim().split('\n');
  return { status, differing: differing.replace('differing:', '').trim(),
    agreeing: agreeing.replace('agreeing:', '').trim() };
}

async function issue(page, kind, features, lastDay = '') {
  await page.selectOption('form[action="/request/key"] select[name=kind]', kind);
  for (const f of features) {
    await page.check(`form[action="/request/key"] input[name=feature][value="${f}"]`);
  }
  if (lastDay !== '') {
    await page.fill('form[action="/request/key"] input[name=last_day]', lastDay);
  }
  await submit(page, 'form[action="/request/key"] button');
  assert.match(await page.textContent('h1'), /Key issued/);
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.click('a.download')]);
  const file = await download.path();
  return { file, text: readFileSync(file, 'utf8') };
}

let buyerRequest;

test('a registration and an imported offline file make two requests; a second run joins', async () => {
  const { context, page, problems } = await session();
  await logIn(page, 'sam');
  await Promise.all([page.waitForURL('**/intake'), page.click('nav a[href="/intake"]')]);
  await page.setInputFiles('input[type=file]', [seed.offline_file]);
  await submit(page, 'main form button[type=submit]');
  await page.fill('input[name=sender]', 'it@lindqvist-systeme.example');
  await submit(page, 'form[action="/intake/store"] button');
  assert.match(await page.textContent('main'), /1 stored, 0 replays, 0 refused/);

  let rows = await listed(page);
  assert.equal(rows.length, 2, rows.map((r) => r.text).join('\n'));
  const buyer = rows.find((r) => /einkauf@hartmann-feinmechanik\.example/.test(r.text));
  const second = rows.find((r) => /it@lindqvist-systeme\.example/.test(r.text));
  assert.ok(buyer && second, rows.map((r) => r.text).join('\n'));
  assert.match(buyer.text, /47 h \d+ min left/);
  assert.match(buyer.text, /first/);
  buyerRequest = buyer.href;

  execFileSync(process.env.SEED_BINARY, [process.env.SERVICE_URL, process.env.CA_FILE, '--again']);
  rows = await listed(page);
  assert.equal(rows.length, 2, 'the same machine joined its open request');
  await page.goto(buyerRequest);
  assert.equal(await page.locator('main table').nth(1).locator('tbody tr').count(), 2);
  assert.match(await page.textContent('#history'), /request joined/);
  await shot(page, 'request-joined');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a request is claimed, noted and moved to contacted, each an event', async () => {
  const { context, page, problems } = await session();
  await logIn(page, 'sam');
  await page.goto(buyerRequest);
  await submit(page, 'form[action="/request/claim"] button');
  assert.equal(await page.textContent('#owner'), 'sam');
  await page.fill('textarea[name=note]', 'Called <Petra>: wants 2 seats & a demo');
  await submit(page, 'form[action="/request/note"] button');
  await page.selectOption('form[action="/request/state"] select[name=state]', 'contacted');
  await submit(page, 'form[action="/request/state"] button');
  assert.equal(await page.textContent('#state'), 'contacted');
  assert.match(await page.textContent('#notes'), /sam: Called <Petra>: wants 2 seats & a demo/);
  assert.equal(await page.locator('#notes petra').count(), 0, 'a note is text, never markup');
  const history = await page.textContent('#history');
  for (const kind of ['request opened', 'request claimed', 'request note', 'request state']) {
    assert.match(history, new RegExp(kind));
  }
  assert.equal((await listed(page, '?mine=1&state=contacted')).length, 1);
  assert.equal((await listed(page, '?state=new')).length, 1);
  await shot(page, 'request-worked');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a viewer and a console without the signing key cannot issue', async () => {
  const viewer = await session();
  await logIn(viewer.page, 'vera');
  await viewer.page.goto(buyerRequest);
  assert.equal(await viewer.page.locator('#not-issuer').count(), 1);
  const token = await viewer.page.getAttribute('input[name=csrf]', 'value');
  const id = new URL(buyerRequest, base).searchParams.get('id');
  const forged = async (ctx, url, path, form) => (await ctx.request.post(`${url}${path}`,
    { form, headers: { Origin: url }, maxRedirects: 0 })).status();
  assert.equal(await forged(viewer.context, base, '/request/key',
    { csrf: token, id, kind: 'product' }), 403);
  assert.equal(await forged(viewer.context, base, '/request/claim', { csrf: token, id }), 403);
  await viewer.context.close();

  const plain = await session(plainBase);
  await logIn(plain.page, 'anna');
  await plain.page.goto(buyerRequest);
  assert.match(await plain.page.textContent('#no-signing-key'), /no signing key/);
  const plainToken = await plain.page.getAttribute('input[name=csrf]', 'value');
  assert.equal(await forged(plain.context, plainBase, '/request/key',
    { csrf: plainToken, id, kind: 'product' }), 403);
  await plain.context.close();
});

test('a key is issued, downloaded and checked by kv_key on the machine and elsewhere', async () => {
  const { context, page, problems } = await session();
  await logIn(page, 'anna');
  await page.goto(buyerRequest);
  const { file, text } = await issue(page, 'product', ['reports']);
  assert.match(text, /^-----BEGIN PRODUCT KEY-----\n/);

  assert.deepEqual(check(file, seed.record_buyer),
    { status: 'valid', differing: '', agreeing: 'digest product_uuid board_serial firmware_serial' });
  assert.deepEqual(check(file, seed.record_upgraded),
    { status: 'valid', differing: 'digest', agreeing: 'product_uuid board_serial firmware_serial' });
  assert.deepEqual(check(file, seed.record_second), { status: 'another machine',
    differing: 'digest product_uuid board_serial firmware_serial', agreeing: '' });
  // One character of the signed lines changed to another of the alphabet.
  const lines = text.split('\n');
  const last = lines.findIndex((l) => l.startsWith('-----END')) - 1;
  lines[last] = lines[last].slice(0, 10) + (lines[last][10] === 'A' ? 'B' : 'A') +
    lines[last].slice(11);
  const tampered = `${file}.tampered`;
  writeFileSync(tampered, lines.join('\n'));
  assert.equal(check(tampered, seed.record_buyer).status, 'bad signature');

  // The request is keyed, its key shown with the e-mail to send; events name only the key id.
  await page.goto(buyerRequest);
  assert.equal(await page.textContent('#state'), 'keyed');
  const mailto = await page.getAttribute('a.mailto', 'href');
  assert.match(mailto, /^mailto:einkauf@hartmann-feinmechanik\.example\?subject=/);
  assert.ok(decodeURIComponent(mailto).includes(lines[3]), 'the e-mail holds the key');
  await page.goto('/events');
  const events = await page.textContent('main');
  assert.match(events, /key issued/);
  assert.match(events, /key download/);
  assert.ok(!events.includes(lines[3]), 'no key text in the events');
  await page.goto(`/machine?digest=${seed.buyer}`);
  assert.match(await page.textContent('main'), /Keys of this machine/);
  assert.equal(await page.locator('a.download').count(), 1);
  await shot(page, 'machine-keys');
  assert.deepEqual(problems, []);
  await context.close();
});

test('an evaluation key is good up to its last day and expired after it', async () => {
  const { context, page, problems } = await session();
  await logIn(page, 'anna');
  await page.goto(buyerRequest);
  const { file, text } = await issue(page, 'evaluation', ['reports', 'multi-seat'], day(1));
  assert.match(text, /^-----BEGIN EVALUATION KEY-----\n/);
  assert.equal(check(file, seed.record_buyer, day(1)).status, 'valid');
  assert.equal(check(file, seed.record_buyer, day(2)).status, 'expired');
  await page.goto(buyerRequest);
  assert.equal(await page.locator('table.keys tbody tr').count(), 2);
  await shot(page, 'request-keys');
  assert.deepEqual(problems, []);
  await context.close();
});
