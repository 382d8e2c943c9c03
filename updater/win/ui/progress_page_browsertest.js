// Runs the web-view window's built-in page in headless chromium, with a
// stand-in for the host's messaging object: the page must post "ui_ready"
// once loaded, show every state the host's scripts send, and post
// "cancel_installation" when its button is clicked.
//
// Usage: node progress_page_browsertest.js <webview2_progress_wnd.cc>
//            <artifacts folder>
// Exits 0 when every check passed, 77 when the engine cannot start (CTest
// counts that as skipped) and 1 on a failed check.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const kSkip = 77;
const kChromium = '/usr/bin/chromium';
const kWaitMs = 10000;

// The page exactly as the window embeds it: the raw string in the source.
function ExtractPage(sourcePath) {
  const source = fs.readFileSync(sourcePath, 'utf8');
  const match = /kProgressPage\[\] = LR"html\(([\s\S]*?)\)html"/.exec(source);
  assert.ok(match, `no kProgressPage raw string in ${sourcePath}`);
  return match[1];
}

// What the window navigates to: every "#" written as "%23".
function DataUri(page) {
  return 'data:text/html,' + page.replace(/#/g, '%23');
}

// Installed before the page's own script runs: records what the page posts,
// as the window's message handler would receive it.
function InstallHostStandIn() {
  window.postedToHost = [];
  window.hostStandIn = {
    webview: {postMessage: (message) => window.postedToHost.push(message)},
  };
}

// The page's visible state, as the checks compare it.
function ReadState() {
  const bar = document.getElementById('progress-bar');
  const button = document.getElementById('cancel-btn');
  const track = bar.parentElement.getBoundingClientRect().width;
  return {
    status: document.getElementById('status-text').innerText,
    width: bar.style.width,
    marquee: bar.classList.contains('marquee'),
    barShare: Math.round(100 * bar.getBoundingClientRect().width / track),
    cancelShown: getComputedStyle(button).display !== 'none',
    cancelEnabled: !button.disabled,
    statusChildren: document.getElementById('status-text').children.length,
  };
}

async function Posted(page) {
  return page.evaluate(() => window.postedToHost.slice());
}

async function WaitForPosts(page, count, what) {
  try {
    await page.waitForFunction((n) => window.postedToHost.length >= n,
                               {timeout: kWaitMs}, count);
  } catch (e) {
    throw new Error(`the page did not post ${what} within ${kWaitMs} ms ` +
                    `(posted: ${JSON.stringify(await Posted(page))})`);
  }
}

// Lets the bar's width transition (0.3 s) end before it is measured.
function Settle() {
  return new Promise((resolve) => setTimeout(resolve, 500));
}

async function Shoot(page, artifacts, name) {
  const file = path.join(artifacts, `${name}.png`);
  await page.screenshot({path: file});
  console.log(`screenshot: ${file}`);
}

// The scripts the window runs for each report (the unit tests of the window
// pin these strings), and what the page must show for each.
const kStates = [
  {
    name: '01_initializing',
    script: "updateUI('Initializing...', 0, true)",
    expect: {status: 'Initializing...', width: '0%', marquee: true,
             barShare: 30, cancelShown: true},
  },
  {
    name: '02_checking',
    script: "updateUI('Checking for updates...', 0, true)",
    expect: {status: 'Checking for updates...', width: '0%', marquee: true,
             barShare: 30, cancelShown: true},
  },
  {
    name: '03_downloading',
    script: "updateUI('Downloading Tarvelune...', 42, false)",
    expect: {status: 'Downloading Tarvelune...', width: '42%',
             marquee: false, barShare: 42, cancelShown: true},
  },
  {
    // An app name with a quote, a backslash and markup stays text.
    name: '04_installing_escaped_name',
    script: "updateUI('Installing it\\'s\\\\ \\x3cb>x\\x3c/b>...', 77, false)",
    expect: {status: "Installing it's\\ <b>x</b>...", width: '77%',
             marquee: false, barShare: 77, cancelShown: true,
             statusChildren: 0},
  },
  {
    name: '05_complete',
    script: "updateUI('Tarvelune has been installed.', 100, false)",
    expect: {status: 'Tarvelune has been installed.', width: '100%',
             marquee: false, barShare: 100, cancelShown: false},
  },
];

async function Load(browser, url, withHost) {
  const page = await browser.newPage();
  await page.setViewport({width: 500, height: 400});
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'warn' || m.type() === 'warning') warnings.push(m.text());
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (withHost) await page.evaluateOnNewDocument(InstallHostStandIn);
  await page.goto(url, {waitUntil: 'load', timeout: kWaitMs});
  return {page, warnings, errors};
}

async function CheckStates(browser, fileUrl, artifacts) {
  const {page, errors} = await Load(browser, fileUrl, true);
  await WaitForPosts(page, 1, '"ui_ready"');
  await Settle();
  assert.deepEqual(await Posted(page), ['ui_ready'],
                   'the page posts "ui_ready" once');
  for (const state of kStates) {
    await page.evaluate(state.script);
    await Settle();
    const shown = await page.evaluate(ReadState);
    for (const [key, value] of Object.entries(state.expect)) {
      assert.equal(shown[key], value, `${state.name}: ${key}`);
    }
    await Shoot(page, artifacts, state.name);
  }
  assert.deepEqual(await Posted(page), ['ui_ready'],
                   'the states made the page post nothing');
  assert.deepEqual(errors, [], 'script errors');
  await page.close();
}

async function CheckCancel(browser, dataUri, artifacts) {
  // Loaded the way the window loads it.
  const {page, errors} = await Load(browser, dataUri, true);
  await WaitForPosts(page, 1, '"ui_ready"');
  await page.evaluate("updateUI('Downloading Tarvelune...', 42, false)");
  await page.click('#cancel-btn');
  await WaitForPosts(page, 2, '"cancel_installation"');
  await page.click('#cancel-btn');
  await Settle();
  assert.deepEqual(await Posted(page), ['ui_ready', 'cancel_installation'],
                   'a click posts "cancel_installation" once');
  const shown = await page.evaluate(ReadState);
  assert.equal(shown.status, 'Cancelling...');
  assert.equal(shown.cancelEnabled, false, 'the button is disabled');
  assert.deepEqual(errors, [], 'script errors');
  await Shoot(page, artifacts, '06_cancelling');
  await page.close();
}

async function CheckWithoutHost(browser, fileUrl) {
  const {page, warnings, errors} = await Load(browser, fileUrl, false);
  await page.click('#cancel-btn');
  await Settle();
  assert.deepEqual(warnings, ['WebView2 API not found!']);
  const shown = await page.evaluate(ReadState);
  assert.equal(shown.status, 'Initializing...', 'a click without a host');
  assert.equal(shown.cancelEnabled, true);
  assert.deepEqual(errors, [], 'script errors');
  await page.close();
}

async function Main() {
  const [sourcePath, artifacts] = process.argv.slice(2);
  assert.ok(sourcePath && artifacts, 'usage: <source> <artifacts folder>');
  let puppeteer;
  try {
    puppeteer = require('puppeteer-core');
  } catch (e) {
    throw new Error('puppeteer-core is missing: run tools/setup.sh');
  }
  const page = ExtractPage(sourcePath);
  assert.ok(page.startsWith('<!DOCTYPE html>'), 'the page starts the text');
  fs.mkdirSync(artifacts, {recursive: true});
  const pageFile = path.join(artifacts, 'progress_page.html');
  fs.writeFileSync(pageFile, page);
  console.log(`page: ${page.length} characters, ${pageFile}`);

  if (!fs.existsSync(kChromium)) {
    console.log(`SKIPPED: ${kChromium} is not installed`);
    return kSkip;
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'page-test-'));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: kChromium,
      headless: true,
      timeout: 30000,
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
        '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync',
        `--user-data-dir=${profile}`,
      ],
    });
  } catch (e) {
    console.log(`SKIPPED: chromium did not start: ${e.message}`);
    fs.rmSync(profile, {recursive: true, force: true});
    return kSkip;
  }
  try {
    const fileUrl = 'file://' + pageFile;
    await CheckStates(browser, fileUrl, artifacts);
    await CheckCancel(browser, DataUri(page), artifacts);
    await CheckWithoutHost(browser, fileUrl);
  } finally {
    await browser.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
  console.log('progress page: all checks passed');
  return 0;
}

Main().then((code) => process.exit(code), (e) => {
  console.error(`FAILED: ${e.stack || e}`);
  process.exit(1);
});
