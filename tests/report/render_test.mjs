// Opens an HTML report in headless Chromium (the system's, found on PATH or in PLYRA_CHROMIUM)
// with the network cut off, and checks that it renders and works as a person uses it: every
// expected plot is there with every expected series in its legend and drew on its canvas; the
// lanes are the expected ones, each expected span shaded, and hovering a lane's mark shows its
// text; one cursor moves across every plot with the values beside it, one zoom narrows every plot
// and the reset shows the whole run again; the findings are listed and a finding's time moves the
// cursor there; the events table's filters keep only the rows asked for and a click on an event
// moves the cursor to it; a screenshot of the page is not blank; the page neither failed nor asked
// the network for anything.
//
//   node tests/report/render_test.mjs REPORT.html EXPECT.json [SCREENSHOT.png]
//
// EXPECT.json: {"charts": {"<title, or the start of it>": ["<series label, or its start>", ...]},
//               "lanes": ["Critical", ...], "spans": ["<lane that has a span>", ...],
//               "hover": {"lane": "Passive", "after": 20000, "kind": "control",
//                         "text": "<the text of the lane's first mark of the kind (control) at or after it>"},
//               "findings": 1, "filters": {"lane": "Passive", "participant": "cpu", "routine": "SetPowerControl"},
//               "overlay": {"<title>": [["<series label, or its start>", <dashed: the second run's>], ...]},
//               "comparison": [["<subject> <what>", "<A>", "<B>", "<B - A>"], ...]}
// Every key but "charts" may be left out. Exit status 0 when it renders and works, 1 when it does
// not, 77 (skipped) when no Chromium is installed.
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

  const near = (a, b, range) => Math.abs(a - b) <= Math.max(1e-6, range * 0.01);

  // The lanes, their spans shaded (most pixels of the span's row drawn), a mark's text on hover.
  if (expected.lanes) {
    const lanes = await page.evaluate(() => (window.plyraLanes ? window.plyraLanes.names : null));
    if (JSON.stringify(lanes) !== JSON.stringify(expected.lanes)) {
      failures.push(`lanes ${JSON.stringify(lanes)}, not ${JSON.stringify(expected.lanes)}`);
    }
  }
  for (const lane of expected.spans || []) {
    const shaded = await page.evaluate((name) => {
      const lanes = window.plyraLanes;
      const span = lanes && lanes.spans.find((s) => s.lane === name);
      if (!span) {
        return null;
      }
      const u = lanes.chart;
      const l = lanes.names.indexOf(name);
      const ratio = window.devicePixelRatio || 1;
      const x0 = Math.ceil(u.valToPos(span.from / 1000, "x", true)) + 2;
      const x1 = Math.floor(u.valToPos(span.to / 1000, "x", true)) - 2;
      const top = Math.ceil(u.valToPos(lanes.names.length - l, "y", true) + 3 * ratio);
      const bottom = Math.floor(u.valToPos(lanes.names.length - l - 1, "y", true) - 3 * ratio);
      if (x1 <= x0 || bottom <= top) {
        return {drawn: 0, total: 0};
      }
      const pixels = u.ctx.getImageData(x0, top, x1 - x0, bottom - top).data;
      let drawn = 0;
      for (let i = 3; i < pixels.length; i += 4) {
        drawn += pixels[i] !== 0 ? 1 : 0;
      }
      return {drawn, total: pixels.length / 4};
    }, lane);
    if (!shaded) {
      failures.push(`lane "${lane}" has no span`);
    } else if (shaded.total === 0 || shaded.drawn < shaded.total * 0.5) {
      failures.push(`lane "${lane}"'s first span is not shaded: ${shaded.drawn} of ${shaded.total} pixels drawn`);
    }
  }
  if (expected.hover) {
    const { lane, after, text } = expected.hover;
    const kind = expected.hover.kind || "control";
    const place = async () => page.evaluate(({ name, from, wanted }) => {
      const marks = window.plyraLanes.marks(name);
      const index = marks.findIndex((m) => m.kind === wanted && m.t >= from);
      return index < 0 ? null : window.plyraLanes.markAt(name, index);
    }, { name: lane, from: after, wanted: kind });
    let mark = await place();
    if (!mark) {
      failures.push(`lane "${lane}" has no ${kind} mark at or after ${after} ms`);
    } else {
      await page.evaluate(() => window.plyraLanes.chart.over.scrollIntoView({ block: "center" }));
      mark = await place();
      await page.mouse.move(mark.x, mark.y);
      const shown = await page.evaluate(() => {
        const tip = document.querySelector("#lanes .tip");
        return tip && tip.style.display !== "none" ? tip.textContent : "";
      });
      if (!shown.includes(text)) {
        failures.push(`hovering ${lane}'s mark at ${mark.t} ms shows "${shown}", not "${text}"`);
      }
    }
  }

  // One cursor: the mouse over one plot puts every plot's cursor at the same time, with the values
  // beside it.
  const first = await page.evaluate(() => {
    const holder = document.querySelector(".chart");
    if (!holder) {
      return null;
    }
    holder.scrollIntoView({ block: "center" });
    const over = holder.querySelector(".u-over").getBoundingClientRect();
    return { x: over.left + over.width * 0.4, y: over.top + over.height / 2, left: over.left, width: over.width };
  });
  if (first) {
    await page.mouse.move(first.x, first.y);
    const cursors = await page.evaluate(() => window.plyraCharts.map((u) => ({
      value: u.cursor.left >= 0 ? u.posToVal(u.cursor.left, "x") : null,
      range: u.scales.x.max - u.scales.x.min,
      tip: (() => { const tip = u.over.querySelector(".tip"); return tip && tip.style.display !== "none" ? tip.textContent : ""; })(),
      data: !!u.root.closest(".chart"),
    })));
    const source = cursors.find((c) => c.data);
    cursors.forEach((c, i) => {
      if (c.value === null || !near(c.value, source.value, c.range)) {
        failures.push(`plot ${i}'s cursor is at ${c.value}, not at ${source.value} with the others`);
      }
      if (c.data && !/^[0-9]/.test(c.tip)) {
        failures.push(`plot ${i} shows no values beside its cursor ("${c.tip}")`);
      }
    });

    // One zoom: a drag across a third of one plot narrows every plot alike; the reset undoes it.
    await page.mouse.move(first.left + first.width * 0.3, first.y);
    await page.mouse.down();
    await page.mouse.move(first.left + first.width * 0.45, first.y, { steps: 4 });
    await page.mouse.move(first.left + first.width * 0.6, first.y, { steps: 4 });
    await page.mouse.up();
    const zoom = await page.evaluate(() => ({
      scales: window.plyraCharts.map((u) => [u.scales.x.min, u.scales.x.max]),
      whole: [window.PLYRA_REPORT.start / 1000, window.PLYRA_REPORT.end / 1000],
      reset: !document.getElementById("reset").disabled,
    }));
    const [min, max] = zoom.scales[0];
    const wholeRange = zoom.whole[1] - zoom.whole[0];
    if (!(max - min < wholeRange * 0.6)) {
      failures.push(`a drag across a third of a plot did not zoom it: ${min} to ${max} of ${zoom.whole}`);
    }
    zoom.scales.forEach(([a, b], i) => {
      if (!near(a, min, wholeRange) || !near(b, max, wholeRange)) {
        failures.push(`plot ${i} shows ${a} to ${b}, not the zoom ${min} to ${max}`);
      }
    });
    if (!zoom.reset) {
      failures.push("the reset is not offered while zoomed");
    }
    await page.click("#reset", { force: true, timeout: 5000 }).catch(() => {});
    const reset = await page.evaluate(() => window.plyraCharts.map((u) => [u.scales.x.min, u.scales.x.max]));
    reset.forEach(([a, b], i) => {
      if (!near(a, zoom.whole[0], wholeRange) || !near(b, zoom.whole[1], wholeRange)) {
        failures.push(`after the reset plot ${i} shows ${a} to ${b}, not the whole run`);
      }
    });
  }

  // The cursor at a time: every plot's cursor there (as far as each plot shows it).
  const cursorAt = async (seconds, what) => {
    const placed = await page.evaluate(() => ({
      at: window.plyraCursor,
      values: window.plyraCharts.map((u) => [u.cursor.left >= 0 ? u.posToVal(u.cursor.left, "x") : null,
                                            u.scales.x.max - u.scales.x.min]),
    }));
    if (placed.at === undefined || Math.abs(placed.at - seconds) > 1e-9) {
      failures.push(`${what} put the cursor at ${placed.at} s, not ${seconds} s`);
    }
    placed.values.forEach(([value, range], i) => {
      if (value === null || !near(value, seconds, range)) {
        failures.push(`${what}: plot ${i}'s cursor is at ${value}, not ${seconds}`);
      }
    });
  };

  // The findings first, each time a link to the cursor.
  if (expected.findings !== undefined) {
    const findings = await page.evaluate(() => {
      const block = document.getElementById("findings");
      return block ? { count: Number(block.getAttribute("data-count")), items: block.querySelectorAll("li").length,
                       first: block.querySelector("li"), top: block.getBoundingClientRect().top + window.scrollY } : null;
    });
    const charts0 = await page.evaluate(() => document.getElementById("lanes").getBoundingClientRect().top + window.scrollY);
    if (!findings || findings.count !== expected.findings || findings.items !== expected.findings) {
      failures.push(`findings ${JSON.stringify(findings)}, not ${expected.findings}`);
    } else if (findings.top > charts0) {
      failures.push("the findings do not come before the plots");
    } else if (expected.findings > 0) {
      const t = await page.evaluate(() => Number(document.querySelector("#findings a.at").getAttribute("data-t")));
      await page.click("#findings a.at");
      await cursorAt(t / 1000, "the first finding's time");
    }
  }

  // The events table: each filter keeps only its rows; a click on an event moves the cursor there.
  if (expected.filters) {
    const columns = { lane: 1, participant: 2, routine: 3 };
    const ids = { lane: "#filter-lane", participant: "#filter-participant", routine: "#filter-routine" };
    const total = await page.evaluate(() => document.querySelectorAll("#events tbody tr").length);
    for (const [key, value] of Object.entries(expected.filters)) {
      await page.selectOption(ids[key], value);
      const cells = await page.evaluate((column) => Array.from(document.querySelectorAll("#events tbody tr"))
        .filter((r) => r.style.display !== "none").map((r) => r.children[column].textContent), columns[key]);
      if (!cells.length || cells.length >= total || cells.some((c) => c !== value)) {
        failures.push(`the ${key} filter "${value}" keeps ${cells.length} of ${total} rows: ${[...new Set(cells)].join(", ")}`);
      }
    }
    const row = await page.$("#events tbody tr:not([style*='none'])");
    if (row) {
      const t = Number(await row.getAttribute("data-t"));
      await row.click();
      await cursorAt(t / 1000, "a click on the event at " + t + " ms");
    }
    for (const key of Object.keys(expected.filters)) {
      await page.selectOption(ids[key], "");
    }
    const all = await page.evaluate(() => Array.from(document.querySelectorAll("#events tbody tr"))
      .filter((r) => r.style.display !== "none").length);
    if (all !== total) {
      failures.push(`with every filter at "all" ${all} of ${total} rows show`);
    }
  }

  // Two runs compared: in each plot named, every series named holds values and is shown, those of
  // the second run dashed; the table of what changed has each row named, with a cell per run and
  // the difference.
  for (const [title, labels] of Object.entries(expected.overlay || {})) {
    const series = await page.evaluate((name) => {
      const u = (window.plyraCharts || []).find((c) => (c.root.parentNode.getAttribute("data-title") || "").startsWith(name));
      return u ? u.series.slice(1).map((s, i) => ({ label: s.label, show: s.show, dashed: !!(s.dash && s.dash.length),
                                                     points: u.data[i + 1].filter((v) => v != null).length })) : null;
    }, title);
    if (!series) {
      failures.push(`no plot "${title}" to overlay`);
      continue;
    }
    for (const [label, dashed] of labels) {
      const s = series.find((x) => x.label.startsWith(label));
      if (!s || !s.show || s.points < 2 || s.dashed !== dashed) {
        failures.push(`plot "${title}": series "${label}" ${s ? JSON.stringify(s) : "missing"}, not shown with ` +
                      `values${dashed ? ", dashed" : ", solid"}`);
      }
    }
  }
  if (expected.comparison) {
    const rows = await page.evaluate(() => Array.from(document.querySelectorAll("#comparison tr"))
      .map((r) => Array.from(r.children).map((c) => c.textContent)));
    let subject = "";
    const named = rows.slice(1).map((cells) => {
      subject = cells[0] || subject;
      return { key: subject + " " + cells[1], cells };
    });
    for (const [key, a, b, difference] of expected.comparison) {
      const row = named.find((r) => r.key === key);
      if (!row || row.cells.length !== 5 || row.cells[2] !== a || row.cells[3] !== b || row.cells[4] !== difference) {
        failures.push(`comparison row "${key}": ${row ? JSON.stringify(row.cells) : "missing"}, not ${JSON.stringify([a, b, difference])}`);
      }
    }
  }

  // The screenshot is not blank: many pixels differ from the page's background.
  await page.evaluate(() => window.scrollTo(0, 0));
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
