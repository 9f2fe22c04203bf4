// Opens a sweep's page in headless Chromium (the system's, on PATH or in PLYRA_CHROMIUM) with the
// network cut off and checks it as a person uses it: every point is drawn, the Pareto front's points
// are listed in its table, hovering a point shows its parameters (as text: a value that looks like
// markup stays text), and a click on it shows the commands that reproduce it, with its number.
//
//   node tests/sweep/page_test.mjs PAGE.html RESULTS.jsonl
//
// Exit status 0 when it works, 1 when it does not, 77 (skipped) when no Chromium is installed.
import { chromium } from "playwright-core";
import { accessSync, constants, readFileSync } from "node:fs";
import { delimiter, join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

function findChromium() {
  if (process.env.PLYRA_CHROMIUM) {
    return process.env.PLYRA_CHROMIUM;
  }
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      try {
        accessSync(join(dir, name), constants.X_OK);
        return join(dir, name);
      } catch {
        // not here
      }
    }
  }
  return null;
}

const [pageFile, resultsFile] = process.argv.slice(2);
const executablePath = findChromium();
if (!executablePath) {
  console.log("skipped: no chromium on PATH (make test installs Debian's chromium)");
  process.exit(77);
}
const rows = readFileSync(resultsFile, "utf8").trim().split("\n").map((line) => JSON.parse(line));
const failures = [];
const browser = await chromium.launch({ executablePath, headless: true, args: ["--disable-gpu", "--no-first-run"] });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 }, offline: true });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => message.type() === "error" && errors.push(message.text()));
  await page.goto(pathToFileURL(resolve(pageFile)).href, { waitUntil: "load" });
  const shown = await page.evaluate(() => ({
    points: window.plyraSweep.data.points.length,
    front: window.plyraSweep.data.points.filter((p) => p.front).length,
    rows: document.querySelectorAll("#front tbody tr").length,
    images: document.querySelectorAll("img").length,
    title: document.title,
  }));
  if (shown.points !== rows.length) {
    failures.push(`${shown.points} points drawn, not the ${rows.length} of the results`);
  }
  if (shown.front === 0 || shown.rows !== shown.front) {
    failures.push(`the front has ${shown.front} points and its table ${shown.rows} rows`);
  }
  // Every point in turn: hovering it names it and its parameters; a click gives its commands.
  for (let i = 0; i < shown.points; i++) {
    const at = await page.evaluate((index) => window.plyraSweep.at(index), i);
    await page.mouse.move(at.x, at.y);
    const hover = await page.textContent("#hover");
    // Points drawn at the same place are one under the mouse: any of them may be the one named.
    const named = /^point (\d+)/.exec(hover);
    const row = named && rows.find((r) => r.point === Number(named[1]));
    const here = (p) => p.x === at.px && p.y === at.py;
    if (!row || !here(await page.evaluate((k) => window.plyraSweep.data.points.find((p) => p.point === k), row.point))) {
      failures.push(`hovering point ${at.point} shows ${JSON.stringify(hover)}`);
      continue;
    }
    for (const [path, value] of Object.entries(row.parameters)) {
      if (!hover.includes(`${path} = ${JSON.stringify(value)}`)) {
        failures.push(`hovering point ${row.point} does not show ${path} = ${JSON.stringify(value)}`);
      }
    }
    await page.mouse.click(at.x, at.y);
    const command = await page.textContent("#command");
    const n = row.point;
    if (!command.includes(`--point ${n} > point-${n}.json`) || !command.includes(`plyra run point-${n}.json -o point-${n}.jsonl`) ||
        !command.includes(`plyra report point-${n}.jsonl -o point-${n}.html`)) {
      failures.push(`the click on point ${n} shows ${JSON.stringify(command)}`);
    }
  }
  const after = await page.evaluate(() => ({ images: document.querySelectorAll("img").length, title: document.title }));
  if (after.images !== 0 || after.title !== "plyra sweep") {
    failures.push("a parameter value was written into the page as markup");
  }
  if (errors.length !== 0) {
    failures.push(`the page failed: ${errors.join("; ")}`);
  }
} finally {
  await browser.close();
}
if (failures.length !== 0) {
  console.log(failures.join("\n"));
  process.exit(1);
}
console.log("the sweep's page works");
