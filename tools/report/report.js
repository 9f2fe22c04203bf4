// Draws the report's plots from the REPORT object that precedes this script (see report.cpp).
(function () {
  "use strict";
  var report = window.PLYRA_REPORT;
  var palette = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2",
                 "#7f7f7f", "#bcbd22"];
  // Trip points: _PSV orange, the active trip points from pale (_AC9) to dark teal (_AC0), _HOT red,
  // _CRT dark red.
  var tripColors = {"_PSV": "#ff7f0e", "_HOT": "#d62728", "_CRT": "#7b0000"};
  for (var k = 0; k < 10; k++) {
    tripColors["_AC" + k] = "hsl(175, 70%, " + (22 + 5 * k) + "%)";
  }
  var markColors = {signal: "#d62728", report: "#ff7f0e", control: "#1f77b4", thresholds: "#9aa4b2", other: "#7f7f7f"};
  var markHeights = {report: 10, control: 14, thresholds: 6, other: 6};

  var times = report.times.map(function (ms) { return ms / 1000; });

  // The manager's events on the time axis: short ticks along the top of the plot by kind,
  // full-height dashed lines for the named events it signalled.
  function marksPlugin() {
    return {
      hooks: {
        draw: [function (u) {
          var ctx = u.ctx;
          var top = u.bbox.top, height = u.bbox.height;
          ctx.save();
          ctx.lineWidth = Math.max(1, window.devicePixelRatio || 1);
          report.events.forEach(function (e) {
            var x = Math.round(u.valToPos(e.t / 1000, "x", true));
            if (x < u.bbox.left || x > u.bbox.left + u.bbox.width) {
              return;
            }
            ctx.strokeStyle = markColors[e.kind] || markColors.other;
            ctx.beginPath();
            if (e.kind === "signal") {
              ctx.setLineDash([6, 4]);
              ctx.moveTo(x, top);
              ctx.lineTo(x, top + height);
            } else {
              ctx.setLineDash([]);
              ctx.moveTo(x, top);
              ctx.lineTo(x, top + (markHeights[e.kind] || 6) * (window.devicePixelRatio || 1));
            }
            ctx.stroke();
          });
          ctx.restore();
        }]
      }
    };
  }

  function seriesValues(series, chart) {
    if (series.constant !== undefined) {
      var value = (series.constant - chart.offset) / chart.divide;
      return times.map(function () { return value; });
    }
    // A series holds its values from its first point ("start", 0 when absent) to its last.
    var start = series.start || 0;
    return times.map(function (t, i) {
      var v = i < start || i - start >= series.values.length ? null : series.values[i - start];
      return v === null ? null : (v - chart.offset) / chart.divide;
    });
  }

  var container = document.getElementById("charts");
  var width = Math.max(600, Math.min(1200, container.clientWidth || 1100));
  window.plyraCharts = [];
  report.charts.forEach(function (chart, chartIndex) {
    var heading = document.createElement("h2");
    heading.textContent = chart.title;
    container.appendChild(heading);
    var holder = document.createElement("div");
    holder.className = "chart";
    holder.id = "chart-" + chartIndex;
    holder.setAttribute("data-title", chart.title);
    container.appendChild(holder);

    var data = [times];
    var series = [{label: "time (s)", value: function (u, v) { return v == null ? "-" : v.toFixed(1) + " s"; }}];
    var plain = 0;
    chart.series.forEach(function (s) {
      data.push(seriesValues(s, chart));
      var trip = s.constant !== undefined;
      var color = trip ? (tripColors[s.trip] || "#e0a000") : palette[plain++ % palette.length];
      series.push({
        label: s.label,
        stroke: color,
        width: trip ? 1 : 2,
        dash: trip ? [5, 5] : undefined,
        paths: chart.steps && !trip ? uPlot.paths.stepped({align: 1}) : undefined,
        points: {show: false},
        value: function (u, v) { return v == null ? "-" : v.toFixed(chart.decimals) + (chart.unit ? " " + chart.unit : ""); }
      });
    });
    var options = {
      width: width,
      height: 240,
      series: series,
      scales: {x: {time: false}, y: chart.range ? {range: chart.range} : {}},
      axes: [{label: "time (s)"}, {label: chart.axis}],
      legend: {live: true},
      plugins: [marksPlugin()]
    };
    window.plyraCharts.push(new uPlot(options, data, holder));
  });

  var list = document.getElementById("events");
  if (list) {
    report.events.forEach(function (e) {
      var row = document.createElement("tr");
      var when = document.createElement("td");
      when.textContent = (e.t / 1000).toFixed(1) + " s";
      var what = document.createElement("td");
      what.textContent = e.text;
      row.appendChild(when);
      row.appendChild(what);
      list.appendChild(row);
    });
  }
  document.body.setAttribute("data-rendered", String(window.plyraCharts.length));
})();
