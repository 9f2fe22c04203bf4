// Opens an HTML report in headless Chromium (the system's, found on PATH or in PLYRA_CHROMIUM)
// with the network cut off, and checks that it renders: every expected plot is there with every
// expected series in its legend, each plot's canvas holds drawn pixels, and a screenshot of the
// page is not blank.
//
//   node tests/report/render_test.mjs REPORT.html EXPECT.json [SCREENSHOT.png]
//
// EXPECT.json: {"charts": {"<title, or the start of it>": ["<series label, or its start>", ...]}}
// Exit status 0 when it renders, 1 when it does not, 77 (skipped) when no Chromium is installed.
import { chromium } from "playwright-core";
import { accessSync, constants, readFileSync, writeFileSync } from "node:fs";
import { delimiter, join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

function findChromium() {
  if (process.env.PLYRA_CHROMIUM) {
    return process.env.PLYRA_CHROMIUM;
  }
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

const [reportFile, expectFile, screenshotFile] = process.argv.slice(2);
if (!reportFile || !expectFile) {
  console.error("usage: render_test.mjs REPORT.html EXPECT.json [SCREENSHOT.png]");
  process.exit(2);
}
const executablePath = findChromium();
if (!executablePath) {
  console.log("skipped: no chromium on PATH (make test installs Debian's chromium)");
  process.exit(77);
}
const expected = JSON.parse(readFileSync(expectFile, "utf8"));
const failures = [];

const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, offline: true });
  const page = await context.newPage();
  const requests = [];
  page.on("request", (request) => {
    if (!request.url().startsWith("file:") && !request.url().startsWith("data:")) {
      requests.push(request.url());
    }
  });
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") {
      errors.push(message.text());
    }
  });
  await page.goto(pathToFileURL(resolve(reportFile)).href, { waitUntil: "load" });
  await page.waitForFunction(() => document.body.hasAttribute("data-rendered"), null, { timeout: 15000 })
    .catch(() => failures.push("the report's script never finished (no data-rendered on <body>)"));

  // What each plot shows: its title, its legend's labels, and how many of its canvas pixels are drawn.
  const charts = await page.evaluate(() => Array.from(document.querySelectorAll(".chart")).map((holder) => {
    const labels = Array.from(holder.querySelectorAll(".u-legend .u-series .u-label")).map((e) => e.textContent);
    const canvas = holder.querySelector("canvas");
    let drawn = 0;
    if (canvas) {
      const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 3; i < pixels.length; i += 4) {
        if (pixels[i] !== 0) {
          drawn++;
        }
      }
    }
    return { title: holder.getAttribute("data-title"), labels, drawn };
  }));
  for (const [title, series] of Object.entries(expected.charts)) {
    const chart = charts.find((c) => c.title && c.title.startsWith(title));
    if (!chart) {
      failures.push(`no plot "${title}" (plots: ${charts.map((c) => c.title).join(" | ")})`);
      continue;
    }
    for (const label of series) {
      if (!chart.labels.some((l) => l.startsWith(label))) {
        failures.push(`plot "${chart.title}" has no series "${label}" (it has: ${chart.labels.join(", ")})`);
      }
    }
    if (chart.drawn < 500) {
      failures.push(`plot "${chart.title}" drew only ${chart.drawn} pixels`);
    }
  }

  // The screenshot is not blank: many pixels differ from the page's background.
  const shot = await page.screenshot({ fullPage: true });
  if (screenshotFile) {
    writeFileSync(screenshotFile, shot);
  }
  const coloured = await page.evaluate(async (base64) => {
    const image = new Image();
    image.src = "data:image/png;base64," + base64;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(image, 0, 0);
    const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      if (pixels[i] < 235 || pixels[i + 1] < 235 || pixels[i + 2] < 235) {
        count++;
      }
    }
    return { count, total: pixels.length / 4 };
  }, shot.toString("base64"));
  if (coloured.count < coloured.total * 0.01) {
    failures.push(`the screenshot is blank: ${coloured.count} of ${coloured.total} pixels are not background`);
  }
  if (errors.length) {
    failures.push("the page reported errors: " + errors.join("; "));
  }
  if (requests.length) {
    failures.push("the page asked the network for: " + requests.join(", "));
  }
  console.log(`${charts.length} plots, ${coloured.count} of ${coloured.total} screenshot pixels drawn`);
} finally {
  await browser.close();
}
for (const failure of failures) {
  console.log("FAIL: " + failure);
}
process.exit(failures.length ? 1 : 0);
