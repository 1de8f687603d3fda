// The console in Debian's chromium (through playwright-core), against the real service that
// run.sh started and seeded: logins, the throttle, logout and session expiry; every page and
// filter with no Content-Security-Policy violation; the CSV export; the machine whose digest
// moved; record fields holding markup shown as text; forged POSTs refused; every page without
// a session sent to the login page. A screenshot of each page goes to CONSOLE_SHOTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { browser, password, seed, session as sessionAt, shot } from './browser.mjs';

const base = process.env.CONSOLE_URL;

// A session at the console that reports dialogs among its problems.
const session = () => sessionAt(base, { dialogs: true });

async function logIn(page, name = 'anna', secret = password) {
  await page.goto('/login');
  await page.fill('input[name=name]', name);
  await page.fill('input[name=password]', secret);
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
}

test('every console URL without a session sends to the login page', async () => {
  const { context, page, problems } = await session();
  for (const path of ['/', '/registrations', '/registration?id=1', `/machine?digest=${seed.other}`,
    '/machines', '/export.csv', '/events', '/erase']) {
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

// Whether every cell of the element's table body renders its text on one line.
async function cellsOnOneLine(page, selector) {
  return page.locator(selector).evaluateAll((cells) => cells.filter((cell) => {
    const range = document.createRange();
    range.selectNodeContents(cell);
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    return lines.size > 1;
  }).map((cell) => cell.textContent));
}

test('lists show short digests, one-line times, owners and hosts; the detail the whole', async () => {
  const { context, page, problems } = await session();
  await page.setViewportSize({ width: 1280, height: 800 });
  await logIn(page);
  await page.goto('/registrations');
  const link = page.locator(`main table a.digest[title="${seed.moved_to}"]`);
  assert.equal(await link.count(), 1);
  assert.equal(await link.textContent(), seed.moved_to.slice(0, 12));
  const head = await page.locator('main table thead').textContent();
  assert.match(head, /Owner/);
  assert.match(head, /Host name/);
  const keller = page.locator('main table tbody tr', { hasText: 'Martina Keller' }).first();
  assert.match(await keller.textContent(), /ws-0042\.example\.net/);
  // Times, digests and every other short cell keep to one line, so a screen holds many rows.
  // (The e-mail address may wrap, and a verdict with a folded waiting row has a second line.)
  assert.deepEqual(await cellsOnOneLine(page,
    'main table tbody td:not(:nth-child(4)):not(:nth-child(5))'), []);
  assert.equal(await page.locator('main table tbody td.when').count(), 6);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
    'the list fits a 1280 px screen');
  await shot(page, 'registrations-compact');
  await link.click();
  await page.waitForURL(/\/machine\?digest=/);
  await page.goto('/registrations');
  await page.click(`main table tbody tr:has(a[title="${seed.moved_to}"]) td:first-child a`);
  const detail = await page.textContent('main');
  assert.match(detail, new RegExp(seed.moved_to), 'the whole digest on the detail page');
  assert.match(detail, /Total physical memory32\.0 GiB \(34359738368 bytes\)/);
  assert.deepEqual(problems, []);
  await context.close();
});

test('dates are typed as YYYY-MM-DD in any locale; a filter that cannot be read lists nothing', async () => {
  for (const locale of ['en-US', 'de-DE']) {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, baseURL: base, locale });
    const page = await context.newPage();
    await logIn(page);
    await page.goto('/registrations');
    for (const name of ['from', 'to']) {
      const input = page.locator(`input[name=${name}]`);
      assert.equal(await input.getAttribute('type'), 'text', `${locale} ${name}`);
      assert.equal(await input.getAttribute('placeholder'), 'YYYY-MM-DD');
    }
    await page.fill('input[name=from]', '2000-01-01');
    await page.fill('input[name=to]', '2000-01-02');
    await Promise.all([page.waitForLoadState('load'), page.click('form.filters button')]);
    assert.match(page.url(), /from=2000-01-01&to=2000-01-02/, locale);
    assert.equal(await page.locator('main table tbody tr').count(), 0);
    // The locale's own form is refused by the browser before it is sent ...
    await page.fill('input[name=from]', locale === 'de-DE' ? '16.12.2026' : '12/16/2026');
    await page.click('form.filters button');
    assert.equal(await page.locator('input[name=from]:invalid').count(), 1, locale);
    assert.match(page.url(), /from=2000-01-01/, 'nothing was sent');
    await context.close();
  }
  // ... and by the console, which says so and lists no row rather than every one.
  const { context, page, problems } = await session();
  await logIn(page);
  for (const query of ['?from=16.12.2026', '?to=2026-02-30', '?digest=xyz', '?verdict=9',
    '?waiting=perhaps']) {
    const reply = await page.goto(`/registrations${query}`);
    assert.equal(reply.status(), 400, query);
    assert.match(await page.textContent('main .message'), /Nothing is listed/, query);
    assert.equal(await page.locator('main table tbody tr').count(), 0, query);
  }
  await shot(page, 'registrations-bad-filter');
  assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
  await context.close();
});

test('the waiting row of a run is folded into its registration and can be listed alone', async () => {
  const { context, page, problems } = await session();
  await logIn(page);
  await page.goto('/registrations');
  const verdicts = await page.locator('main table tbody tr td:nth-child(4)').allTextContents();
  assert.equal(verdicts.filter((v) => /^waiting for an address/.test(v)).length, 0, verdicts.join('|'));
  const run = page.locator('main table tbody tr', { hasText: 'info@brandt-maschinen.example' });
  assert.match(await run.textContent(), /after waiting for an address: \d+/);
  await page.selectOption('select[name=waiting]', 'folded');
  await Promise.all([page.waitForLoadState('load'), page.click('form.filters button')]);
  assert.match(page.url(), /waiting=folded/);
  const alone = page.locator('main table tbody tr');
  assert.equal(await alone.count(), 1);
  assert.match(await alone.textContent(), /waiting for an address/);
  assert.match(await alone.textContent(), /WaitForEmail/);
  // The folded row's id is the one the registration names.
  const id = (await alone.locator('td').first().textContent()).trim();
  await page.goto('/registrations');
  assert.deepEqual(await run.locator('.folded a').allTextContents(), [id]);
  await shot(page, 'registrations-folded');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the overview folds long periods by week or month and links its top domains', async () => {
  const { context, page, problems } = await session();
  await page.setViewportSize({ width: 1280, height: 800 });
  await logIn(page);
  for (const [days, unit] of [[7, 'Day'], [30, 'Day'], [90, 'Week'], [365, 'Month']]) {
    await page.goto(`/?days=${days}`);
    assert.equal(await page.textContent('table.days thead th >> nth=0'), unit, `${days} days`);
    assert.ok(await page.locator('table.days tbody tr').count() <= 13, `${days} days`);
  }
  assert.match(await page.textContent('table.days tbody'), /^\d{4}-\d{2}/);
  assert.ok(await page.evaluate(() => document.body.scrollHeight) < 2400, 'a year fits a few screens');
  await shot(page, 'overview-365');
  await page.goto('/?days=30');
  const domain = page.locator('main table tr', { hasText: 'keller-werkzeuge.de' }).last();
  const count = Number(await domain.locator('td.num').textContent());
  await Promise.all([page.waitForLoadState('load'), domain.locator('a').click()]);
  assert.match(page.url(), /\/registrations\?email=(%40|@)keller-werkzeuge\.de&verdict=1&from=/);
  assert.equal(await page.locator('main table tbody tr').count(), count);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the machines page has one row per machine, joined across digests', async () => {
  const { context, page, problems } = await session();
  await page.setViewportSize({ width: 1280, height: 800 });
  await logIn(page);
  await Promise.all([page.waitForURL('**/machines'), page.click('nav a[href="/machines"]')]);
  const rows = page.locator('table.machines tbody tr');
  assert.match(await page.textContent('main'), /3 machines/);
  assert.equal(await rows.count(), 3);
  const moved = rows.filter({ has: page.locator(`a[title="${seed.moved_to}"]`) });
  const cells = await moved.locator('td').allTextContents();
  assert.deepEqual(cells.slice(0, 3), [seed.moved_to.slice(0, 12), '2', '3']);
  assert.match(cells[3], /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
  assert.ok(cells[3] <= cells[4], 'first seen before last seen');
  assert.deepEqual(cells.slice(5, 9),
    ['ops@keller-werkzeuge.de', 'Martina Keller', 'ws-0042.example.net', '127.0.0.1']);
  const other = rows.filter({ has: page.locator(`a[title="${seed.other}"]`) });
  assert.equal(await other.locator('td >> nth=2').textContent(), '3', 'its waiting row counts');
  const hostile = rows.filter({ has: page.locator(`a[title="${seed.hostile}"]`) });
  assert.match(await hostile.textContent(), /<b>owner<\/b>/);
  assert.deepEqual(await cellsOnOneLine(page, 'table.machines td.when'), []);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
    'the table fits a 1280 px screen');
  await shot(page, 'machines');
  await moved.locator('a.digest').click();
  await page.waitForURL(`**/machine?digest=${seed.moved_to}`);
  assert.deepEqual(problems, []);
  await context.close();
});

test('command-line account changes and imports are in the events', async () => {
  const { context, page, problems } = await session();
  await logIn(page);
  await page.goto('/events');
  const rows = await page.locator('main table tbody tr').allTextContents();
  for (const name of ['anna', 'throttled']) {
    // Time, event, account, client address, detail.
    assert.ok(rows.some((r) => r.slice(20) === `account added(command line)local${name}`),
      `${name}: ${rows.join('\n')}`);
  }
  assert.ok(rows.some((r) => /import\(command line\)local0 stored, 0 replays, 1 refused$/.test(r)),
    rows.join('\n'));
  assert.ok(rows.every((r) => !/orders@brandt/.test(r)), 'never the sender');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the machine view shows the same machine under the digest it moved to', async () => {
  const { context, page, problems } = await session();
  await logIn(page);
  await page.goto(`/machine?digest=${seed.moved_from}`);
  const others = page.locator('main table').nth(1);
  const text = await others.textContent();
  assert.match(text, new RegExp(seed.moved_to.slice(0, 12)));
  assert.equal(await others.locator(`a[title="${seed.moved_to}"]`).count(), 1);
  assert.match(text, /Board serial number: \/7R2MLN2\/CNWSC0087I00NL\//);
  assert.match(text,
    /Total physical memory: 15\.9 GiB \(17045651456 bytes\) → 32\.0 GiB \(34359738368 bytes\)/);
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
  // Every row, the waiting one too: the export does not fold.
  assert.equal((await all.text()).split('\r\n').filter((l) => l !== '').length, 8);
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
  assert.match(await first.page.textContent('main'), /1 registration holds it@keller-werkzeuge\.de\./);
  await Promise.all([first.page.waitForLoadState('load'),
    first.page.click('main form[method=post] button')]);
  assert.match(await first.page.textContent('main'), /Erased the address from 1 registration\./);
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
  // The Store button above the files, where the page opens, and again below them.
  const buttons = page.locator('button:text-is("Store 1 file")');
  assert.equal(await buttons.count(), 2);
  const top = await buttons.nth(0).boundingBox();
  const bottom = await buttons.nth(1).boundingBox();
  const firstFile = await sections.nth(0).boundingBox();
  const lastFile = await sections.nth(1).boundingBox();
  assert.ok(top.y + top.height <= firstFile.y, 'the top button is above the files');
  assert.ok(top.y + top.height <= (page.viewportSize()).height, 'and on the first screen');
  assert.ok(bottom.y >= lastFile.y + lastFile.height, 'the other below them');
  // An address that is not plausible stores nothing.
  await page.fill('input[name=sender]', 'orders@localhost');
  await Promise.all([page.waitForLoadState('load'), buttons.nth(0).click()]);
  assert.match(await page.textContent('main'), /nothing was stored/);
  await open();
  await page.fill('input[name=sender]', 'orders@brandt-maschinen.example');
  await Promise.all([page.waitForLoadState('load'),
    page.locator('button:text-is("Store 1 file")').nth(1).click()]);
  assert.match(await page.textContent('main'), /1 stored, 0 replays, 0 refused/);
  await page.goto(`/machine?digest=${seed.other}`);
  const rows = page.locator('main table').first().locator('tbody tr');
  const sources = await rows.allTextContents();
  assert.equal(sources.filter((r) => /offline/.test(r)).length, 1, sources.join('\n'));
  assert.equal(sources.filter((r) => /online/.test(r)).length, 3, sources.join('\n'));
  await shot(page, 'machine-with-offline');
  await page.goto('/events');
  const events = await page.textContent('main');
  assert.match(events, /intake\s*anna\s*127\.0\.0\.1\s*1 stored, 0 replays, 0 refused/);
  assert.doesNotMatch(events, /orders@brandt/);
  // The refused sender's page is a 400, which the browser reports; nothing else may show.
  assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
  await context.close();
});
