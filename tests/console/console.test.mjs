// The console in Debian's chromium (through playwright-core), against the real service that
// run.sh started and seeded: logins, the throttle, logout and session expiry; every page and
// filter with no Content-Security-Policy violation; the CSV export; the machine whose digest
// moved; record fields holding markup shown as text; forged POSTs refused; every page without
// a session sent to the login page. A screenshot of each page goes to CONSOLE_SHOTS.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const base = process.env.CONSOLE_URL;
const password = process.env.CONSOLE_PASSWORD;
const shots = process.env.CONSOLE_SHOTS;
const seed = Object.fromEntries(
  readFileSync(process.env.CONSOLE_SEED, 'utf8').trim().split('\n').map((l) => l.split('=')));
mkdirSync(shots, { recursive: true });

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: execFileSync('sh', ['-c', 'command -v chromium']).toString().trim(),
    args: ['--no-sandbox'],
  });
});
after(async () => {
  await browser.close();
});

// A browser context of its own (its own cookies) whose pages report every CSP violation and
// script error into problems.
async function session() {
  // The test certificate's authority is not the browser's; the address is loopback.
  const context = await browser.newContext({ ignoreHTTPSErrors: true, baseURL: base });
  const problems = [];
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) {
      problems.push(m.text());
    }
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('dialog', (d) => {
    problems.push(`dialog: ${d.message()}`);
    d.dismiss();
  });
  return { context, page, problems };
}

async function logIn(page, name = 'anna', secret = password) {
  await page.goto('/login');
  await page.fill('input[name=name]', name);
  await page.fill('input[name=password]', secret);
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
}

async function shot(page, name) {
  await page.screenshot({ path: `${shots}/${name}.png`, fullPage: true });
}

test('every console URL without a session sends to the login page', async () => {
  const { context, page, problems } = await session();
  for (const path of ['/', '/registrations', '/registration?id=1', `/machine?digest=${seed.other}`,
    '/export.csv', '/events', '/erase']) {
    await page.goto(path);
    assert.equal(new URL(page.url()).pathname, '/login', path);
  }
  await shot(page, 'login');
  assert.deepEqual(problems, []);
  await context.close();
});

test('a wrong password is refused, the right one logs in, logout ends the session', async () => {
  const { context, page, problems } = await session();
  await logIn(page, 'anna', 'not the password at all');
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.match(await page.textContent('.message'), /wrong/);
  await logIn(page);
  assert.equal(new URL(page.url()).pathname, '/');
  const cookie = (await context.cookies()).find((c) => c.name === 'kv_session');
  assert.ok(cookie.httpOnly && cookie.secure && cookie.sameSite === 'Strict', JSON.stringify(cookie));
  await Promise.all([page.waitForLoadState('load'), page.click('header button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/login');
  await page.goto('/registrations');
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.deepEqual(problems, []);
  await context.close();
});

test('five failed logins lock the account for this network', async () => {
  const { context, page } = await session();
  for (let i = 0; i < 5; ++i) {
    await logIn(page, 'throttled', `wrong guess ${i}`);
  }
  await logIn(page, 'throttled');
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.match(await page.textContent('.message'), /Too many failed logins/);
  await shot(page, 'login-throttled');
  await context.close();
});

test('every page and filter renders without a policy violation', async () => {
  const { context, page, problems } = await session();
  await logIn(page);
  for (const days of [7, 30, 90, 365]) {
    await page.goto(`/?days=${days}`);
    assert.equal(await page.locator('svg.chart rect.bar').count() > 0, true, `${days} days`);
  }
  await page.goto('/?days=30');
  assert.match(await page.textContent('main'), /keller-werkzeuge\.de/);
  await shot(page, 'overview');

  const filters = [
    ['', 6],
    ['?email=KELLER-werk', 3],
    ['?verdict=-2', 1],
    [`?digest=${seed.moved_to.slice(0, 6)}`, 1],
    ['?client=127.0.0.1', 6],
    ['?from=2000-01-01&to=2000-01-02', 0],
  ];
  for (const [query, rows] of filters) {
    await page.goto(`/registrations${query}`);
    assert.equal(await page.locator('main table tbody tr').count(), rows, query);
  }
  await page.goto('/registrations');
  await page.fill('input[name=email]', 'brandt');
  await Promise.all([page.waitForLoadState('load'), page.click('form.filters button')]);
  assert.match(page.url(), /email=brandt/);
  assert.equal(await page.locator('main table tbody tr').count(), 2);
  await shot(page, 'registrations');

  await page.click('main table tbody tr a >> nth=0');
  assert.match(await page.textContent('main'), /Board serial number/);
  await shot(page, 'registration');
  await page.goto('/events');
  assert.match(await page.textContent('main table'), /login refused/);
  await shot(page, 'events');
  await page.goto('/erase');
  await shot(page, 'erase');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the machine view shows the same machine under the digest it moved to', async () => {
  const { context, page, problems } = await session();
  await logIn(page);
  await page.goto(`/machine?digest=${seed.moved_from}`);
  const others = page.locator('main table').nth(1);
  const text = await others.textContent();
  assert.match(text, new RegExp(seed.moved_to));
  assert.match(text, /Board serial number: \/7R2MLN2\/CNWSC0087I00NL\//);
  assert.match(text, /Total physical memory: 17045651456 → 34359738368/);
  assert.doesNotMatch(text, /System product UUID:/, 'a UUID shared by everyone never joins');
  await shot(page, 'machine');
  await page.goto(`/machine?digest=${seed.other}`);
  assert.match(await page.textContent('main'), /None\./);
  assert.deepEqual(problems, []);
  await context.close();
});

test('record fields that hold markup are shown as text and run nothing', async () => {
  const { context, page, problems } = await session();
  await logIn(page);
  await page.goto(`/registrations?digest=${seed.hostile.slice(0, 8)}`);
  await Promise.all([page.waitForLoadState('load'), page.click('main table tbody tr a >> nth=0')]);
  const main = await page.textContent('main');
  assert.match(main, /<script>window.__xss=1<\/script>/);
  assert.match(main, /"><img src=x onerror=window.__xss=2>/);
  assert.match(main, /javascript:window.__xss=3/);
  assert.match(main, /<b>owner<\/b>/);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator('main script, main img, main b').count(), 0);
  assert.equal(await page.locator('a[href^="javascript:"]').count(), 0);
  await page.goto(`/machine?digest=${seed.hostile}`);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the CSV export holds the filtered rows with formulas defused', async () => {
  const { context, page } = await session();
  await logIn(page);
  await page.goto('/registrations?email=evil');
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.click('text=Export this view as CSV')]);
  const csv = readFileSync(await download.path(), 'utf8');
  const lines = csv.split('\r\n').filter((l) => l !== '');
  assert.equal(lines.length, 2, csv);
  assert.match(lines[0], /^id,received_utc,client_address,verdict,/);
  assert.match(lines[1], /,"'=cmd@evil\.example",/);
  assert.match(lines[1], /"""><img src=x onerror=window.__xss=2>"/);
  const all = await context.request.get('/export.csv');
  assert.equal(all.status(), 200);
  assert.equal((await all.text()).split('\r\n').filter((l) => l !== '').length, 7);
  await context.close();
});

test('POSTs without the token, with another session\'s token or from elsewhere are refused', async () => {
  const first = await session();
  const second = await session();
  await logIn(first.page);
  await logIn(second.page);
  const token = await first.page.getAttribute('input[name=csrf]', 'value');
  const other = await second.page.getAttribute('input[name=csrf]', 'value');
  assert.notEqual(token, other);
  const post = (form, origin = base) => first.context.request.post('/erase',
    { form, headers: { Origin: origin }, maxRedirects: 0 });
  assert.equal((await post({ email: 'ops@keller-werkzeuge.de' })).status(), 403);
  assert.equal((await post({ email: 'ops@keller-werkzeuge.de', csrf: other })).status(), 403);
  assert.equal((await post({ email: 'ops@keller-werkzeuge.de', csrf: token },
    'https://evil.example')).status(), 403);
  // Nothing was erased.
  await first.page.goto('/registrations?email=ops%40keller');
  assert.equal(await first.page.locator('main table tbody tr').count(), 2);
  // The console's own confirmed form works.
  await first.page.goto('/erase?email=it%40keller-werkzeuge.de');
  await Promise.all([first.page.waitForLoadState('load'),
    first.page.click('main form[method=post] button')]);
  assert.match(await first.page.textContent('main'), /Erased the address from 1 registrations/);
  await first.context.close();
  await second.context.close();
});

test('a session ends after its idle time', async () => {
  const { context, page } = await session();
  await logIn(page);
  await page.goto('/events');
  assert.equal(new URL(page.url()).pathname, '/events');
  await new Promise((resolve) => setTimeout(resolve, 9000)); // run.sh: 8 idle seconds
  await page.goto('/events');
  assert.equal(new URL(page.url()).pathname, '/login');
  await context.close();
});

test('a mailed offline file is opened, stored with one confirmation and joins its machine', async () => {
  const { context, page, problems } = await session();
  await logIn(page);
  const open = async () => {
    await Promise.all([page.waitForURL('**/intake'), page.click('nav a[href="/intake"]')]);
    await page.setInputFiles('input[type=file]', [seed.offline_file, seed.offline_damaged]);
    await Promise.all([page.waitForLoadState('load'), page.click('main form button[type=submit]')]);
  };
  await open();
  const sections = page.locator('section.intake-file');
  assert.equal(await sections.count(), 2);
  const good = await sections.nth(0).textContent();
  assert.match(good, /opened whole/);
  assert.match(good, /System product UUID4C4C4544-0033-5810-8031-C3C04F323233/);
  assert.match(good, /Owner nameJ\. Brandt/);
  const damaged = await sections.nth(1).textContent();
  assert.match(damaged, /ucid-open exit code 6/);
  assert.match(damaged, /damaged/);
  await shot(page, 'intake');
  // An address that is not plausible stores nothing.
  await page.fill('input[name=sender]', 'orders@localhost');
  await Promise.all([page.waitForLoadState('load'),
    page.click('form[action="/intake/store"] button')]);
  assert.match(await page.textContent('main'), /nothing was stored/);
  await open();
  await page.fill('input[name=sender]', 'orders@brandt-maschinen.example');
  await Promise.all([page.waitForLoadState('load'),
    page.click('form[action="/intake/store"] button')]);
  assert.match(await page.textContent('main'), /1 stored, 0 replays, 0 refused/);
  await page.goto(`/machine?digest=${seed.other}`);
  const rows = page.locator('main table').first().locator('tbody tr');
  const sources = await rows.allTextContents();
  assert.equal(sources.filter((r) => /offline/.test(r)).length, 1, sources.join('\n'));
  assert.equal(sources.filter((r) => /online/.test(r)).length, 2, sources.join('\n'));
  await shot(page, 'machine-with-offline');
  await page.goto('/events');
  const events = await page.textContent('main');
  assert.match(events, /intake\s*anna\s*127\.0\.0\.1\s*1 stored, 0 replays, 0 refused/);
  assert.doesNotMatch(events, /orders@brandt/);
  // The refused sender's page is a 400, which the browser reports; nothing else may show.
  assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
  await context.close();
});
