// Draws the report from the PLYRA_REPORT object that precedes this script (see report.cpp): a lane
// per policy with its spans and marks, the plots, the events table and its filters. One cursor and
// one zoom for every plot (uPlot's cursor sync, and each plot's x scale set on the others); the
// values under the cursor beside it. Every text of the trace is put in place as text.
(function () {
  "use strict";
  var report = window.PLYRA_REPORT;
  var palette = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2",
                 "#7f7f7f", "#bcbd22"];
  // Trip points: _PSV orange, _HOT red, _CRT dark red; the active trip points each a hue of its own.
  var tripColors = {"_PSV": "#ff7f0e", "_HOT": "#d62728", "_CRT": "#7b0000"};
  var activeColors = ["#006d77", "#6a3d9a", "#2ca02c", "#b15928", "#1f78b4", "#e7298a", "#808000", "#00a6d6",
                      "#8c564b", "#525252"];
  for (var k = 0; k < 10; k++) {
    tripColors["_AC" + k] = activeColors[k];
  }
  var laneColors = ["#1f77b4", "#2ca02c", "#9467bd", "#8c564b", "#17becf", "#e377c2", "#bcbd22", "#7f7f7f"];
  var markColors = {report: "#ff7f0e", signal: "#d62728", finding: "#d62728", error: "#d62728",
                    thresholds: "#9aa4b2", info: "#9aa4b2", platform: "#7f7f7f"};

  // Two runs compared: each run's events, their lanes named after the run (as the page's lanes are),
  // in one table in the order of their times.
  if (report.runs) {
    report.events = [];
    report.runs.forEach(function (run) {
      run.events.forEach(function (e) {
        e.lane = (e.lane || "") + " · " + run.label;
        report.events.push(e);
      });
    });
    report.events.sort(function (a, b) { return a.t - b.t; });
  }

  var start = report.start / 1000;
  var end = Math.max(report.end / 1000, start + 1);

  // "41.0 s", "2 min 05.3 s", "1 h 02 min 05.3 s", as the summary writes durations.
  function duration(seconds) {
    var tenths = Math.round(seconds * 10);
    var sign = tenths < 0 ? "-" : "";
    tenths = Math.abs(tenths);
    var s = Math.floor(tenths % 600 / 10) + "." + (tenths % 10) + " s";
    if (tenths < 600) {
      return sign + s;
    }
    if (s.length < 6) {
      s = "0" + s;
    }
    var minutes = Math.floor(tenths / 600);
    if (minutes < 60) {
      return sign + minutes + " min " + s;
    }
    var m = String(minutes % 60);
    return sign + Math.floor(minutes / 60) + " h " + (m.length < 2 ? "0" + m : m) + " min " + s;
  }

  // The time axis: ticks a round number of seconds, minutes or hours apart, told in that unit.
  var timeSteps = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200,
                   86400, 172800, 432000, 864000, 1728000, 4320000, 8640000, 17280000, 43200000, 86400000];
  function axisValues(u, splits, axisIndex, space, step) {
    return splits.map(function (v) {
      if (step >= 60) {
        // Whole minutes, past an hour in hours and minutes: "45 min", "1 h", "1 h 20 min".
        var minutes = Math.round(v / 60);
        var hours = Math.floor(minutes / 60);
        return hours === 0 ? minutes + " min" : hours + " h" + (minutes % 60 ? " " + (minutes % 60) + " min" : "");
      }
      return (Math.round(v * 10) / 10) + " s";
    });
  }

  var charts = [];
  var syncing = false;
  var resetButton = document.getElementById("reset");
  var shown = document.getElementById("shown");

  function whole(u) {
    u.setScale("x", {min: start, max: end});
  }
  function resetAll() {
    charts.forEach(whole);
  }
  function zoomed(u) {
    var s = u.scales.x;
    return s.min > start + 1e-9 || s.max < end - 1e-9;
  }
  function scaleSet(u, key) {
    if (key !== "x") {
      return;
    }
    if (!syncing) {
      syncing = true;
      var min = u.scales.x.min, max = u.scales.x.max;
      charts.forEach(function (other) {
        if (other !== u && (other.scales.x.min !== min || other.scales.x.max !== max)) {
          other.setScale("x", {min: min, max: max});
        }
      });
      syncing = false;
    }
    if (resetButton) {
      resetButton.disabled = !zoomed(u);
    }
    if (shown) {
      shown.textContent = zoomed(u) ? "showing " + duration(u.scales.x.min) + " to " + duration(u.scales.x.max) : "";
    }
  }

  // The values under the cursor, in a box beside it.
  function tooltipPlugin(describe) {
    var tip;
    return {
      hooks: {
        init: [function (u) {
          tip = document.createElement("div");
          tip.className = "tip";
          tip.style.display = "none";
          u.over.appendChild(tip);
        }],
        setCursor: [function (u) {
          var left = u.cursor.left, top = u.cursor.top;
          var lines = left == null || left < 0 ? null : describe(u, left, top);
          if (!lines || !lines.length) {
            tip.style.display = "none";
            return;
          }
          tip.textContent = "";
          lines.forEach(function (line, i) {
            var row = document.createElement("div");
            row.textContent = line;
            if (i === 0) {
              row.className = "when";
            }
            tip.appendChild(row);
          });
          tip.style.display = "block";
          var width = u.over.clientWidth;
          var x = left + 14;
          if (x + tip.offsetWidth > width) {
            x = Math.max(0, left - 14 - tip.offsetWidth);
          }
          tip.style.left = x + "px";
          tip.style.top = Math.max(0, Math.min(top + 10, u.over.clientHeight - tip.offsetHeight)) + "px";
        }]
      }
    };
  }

  // The named events the manager signalled, dashed across the plot.
  var signals = report.events.filter(function (e) { return e.kind === "signal"; });
  function signalsPlugin() {
    return {
      hooks: {
        draw: [function (u) {
          var ctx = u.ctx;
          ctx.save();
          ctx.lineWidth = Math.max(1, window.devicePixelRatio || 1);
          ctx.strokeStyle = markColors.signal;
          ctx.setLineDash([6, 4]);
          signals.forEach(function (e) {
            var x = Math.round(u.valToPos(e.t / 1000, "x", true));
            if (x >= u.bbox.left && x <= u.bbox.left + u.bbox.width) {
              ctx.beginPath();
              ctx.moveTo(x, u.bbox.top);
              ctx.lineTo(x, u.bbox.top + u.bbox.height);
              ctx.stroke();
            }
          });
          ctx.restore();
        }]
      }
    };
  }

  function commonOptions(width, height, yScale, plugins) {
    return {
      width: width,
      height: height,
      scales: {
        x: {
          time: false,
          range: function (u, min, max) {
            return min == null || max == null || !isFinite(min) || !isFinite(max) || max <= min ? [start, end] : [min, max];
          }
        },
        y: yScale
      },
      cursor: {
        sync: {key: "plyra", scales: ["x", null]},
        bind: {
          dblclick: function () {
            return function () {
              resetAll();
              return null;
            };
          }
        }
      },
      hooks: {setScale: [scaleSet]},
      plugins: plugins
    };
  }

  var container = document.getElementById("charts");
  var width = Math.max(600, Math.min(1200, (container && container.clientWidth) || 1100));

  // The lanes: one row per policy (then the participants' reports, the platform, the findings),
  // its spans shaded, a mark for each of its events.
  var lanes = report.lanes;
  var byLane = lanes.map(function () { return []; });
  report.events.forEach(function (e) {
    var l = lanes.indexOf(e.lane);
    if (l >= 0) {
      byLane[l].push(e);
    }
  });
  var laneHolder = document.getElementById("lanes");
  if (laneHolder && lanes.length) {
    var laneRow = function (u, l) {
      var top = u.valToPos(lanes.length - l, "y", true);
      var bottom = u.valToPos(lanes.length - l - 1, "y", true);
      return {top: top, height: bottom - top};
    };
    var laneAt = function (u, top) {
      var v = u.posToVal(top, "y");
      var l = lanes.length - 1 - Math.floor(v);
      return l >= 0 && l < lanes.length ? l : -1;
    };
    var markX = function (u, e) { return u.valToPos(e.t / 1000, "x"); };
    var laneOptions = commonOptions(width, 26 * lanes.length + 100, {range: [0, lanes.length]}, [
      tooltipPlugin(function (u, left, top) {
        var l = laneAt(u, top);
        if (l < 0) {
          return null;
        }
        var t = u.posToVal(left, "x");
        var lines = [duration(t) + "  " + lanes[l]];
        var nearest = null, best = 7;
        byLane[l].forEach(function (e) {
          var d = Math.abs(markX(u, e) - left);
          if (d < best) {
            best = d;
            nearest = e;
          }
        });
        if (nearest) {
          var same = byLane[l].filter(function (e) { return e.t === nearest.t; });
          lines[0] = duration(nearest.t / 1000) + "  " + lanes[l];
          same.slice(0, 8).forEach(function (e) { lines.push(e.text); });
          if (same.length > 8) {
            lines.push("and " + (same.length - 8) + " more at this time");
          }
          return lines;
        }
        var spans = report.spans.filter(function (s) {
          return s.lane === lanes[l] && s.from / 1000 <= t && t <= s.to / 1000;
        });
        spans.forEach(function (s) { lines.push(s.text); });
        return spans.length ? lines : null;
      }),
      {
        hooks: {
          draw: [function (u) {
            var ctx = u.ctx;
            var ratio = window.devicePixelRatio || 1;
            var left = u.bbox.left, right = u.bbox.left + u.bbox.width;
            ctx.save();
            lanes.forEach(function (name, l) {
              var row = laneRow(u, l);
              var color = laneColors[l % laneColors.length];
              if (l % 2 === 1) {
                ctx.fillStyle = "rgba(0, 0, 0, 0.025)";
                ctx.fillRect(left, row.top, u.bbox.width, row.height);
              }
              ctx.globalAlpha = 0.22;
              ctx.fillStyle = color;
              report.spans.forEach(function (s) {
                if (s.lane !== name) {
                  return;
                }
                var x0 = Math.max(left, u.valToPos(s.from / 1000, "x", true));
                var x1 = Math.min(right, u.valToPos(s.to / 1000, "x", true));
                if (x1 > x0) {
                  ctx.fillRect(x0, row.top + 2 * ratio, Math.max(1, x1 - x0), row.height - 4 * ratio);
                }
              });
              ctx.globalAlpha = 1;
              ctx.lineWidth = Math.max(1, ratio);
              byLane[l].forEach(function (e) {
                var x = Math.round(u.valToPos(e.t / 1000, "x", true));
                if (x < left || x > right) {
                  return;
                }
                var tall = e.kind === "control" || e.kind === "signal" || e.kind === "finding" || e.kind === "report";
                var h = tall ? row.height * 0.7 : row.height * 0.3;
                ctx.strokeStyle = e.kind === "control" ? color : markColors[e.kind] || "#7f7f7f";
                ctx.beginPath();
                ctx.moveTo(x, row.top + (row.height - h) / 2);
                ctx.lineTo(x, row.top + (row.height + h) / 2);
                ctx.stroke();
              });
            });
            ctx.restore();
          }]
        }
      }
    ]);
    laneOptions.series = [{label: "time", value: function (u, v) { return v == null ? "-" : duration(v); }},
                          {label: "lanes", show: true, stroke: "transparent", points: {show: false}}];
    laneOptions.legend = {show: false};
    laneOptions.axes = [
      {label: "time", values: axisValues, incrs: timeSteps, space: 80},
      {
        size: 90,
        splits: function () { return lanes.map(function (n, l) { return lanes.length - l - 0.5; }); },
        values: function (u, splits) { return splits.map(function (v) { return lanes[lanes.length - 1 - Math.floor(v)]; }); },
        grid: {show: false}
      }
    ];
    var laneChart = new uPlot(laneOptions, [[start, end], [null, null]], laneHolder);
    charts.push(laneChart);
    // Where a lane's n-th mark is on the page (for a test that hovers it).
    window.plyraLanes = {
      chart: laneChart,
      names: lanes,
      spans: report.spans,
      marks: function (lane) { return byLane[lanes.indexOf(lane)] || []; },
      markAt: function (lane, index) {
        var l = lanes.indexOf(lane);
        var e = byLane[l] && byLane[l][index];
        if (!e) {
          return null;
        }
        var rect = laneChart.over.getBoundingClientRect();
        var top = laneChart.valToPos(lanes.length - l, "y");
        var bottom = laneChart.valToPos(lanes.length - l - 1, "y");
        return {x: rect.left + markX(laneChart, e), y: rect.top + (top + bottom) / 2, t: e.t, text: e.text};
      }
    };
  }

  function seriesValues(series, chart, times) {
    if (series.constant !== undefined) {
      var value = (series.constant - chart.offset) / chart.divide;
      return times.map(function () { return value; });
    }
    // A series holds its values from its first point ("start", 0 when absent) to its last.
    var first = series.start || 0;
    return times.map(function (t, i) {
      var v = i < first || i - first >= series.values.length ? null : series.values[i - first];
      return v === null ? null : (v - chart.offset) / chart.divide;
    });
  }

  var sampleTimes = report.times.map(function (ms) { return ms / 1000; });
  report.charts.forEach(function (chart, chartIndex) {
    var heading = document.createElement("h2");
    heading.textContent = chart.title;
    container.appendChild(heading);
    var holder = document.createElement("div");
    holder.className = "chart";
    holder.id = "chart-" + chartIndex;
    holder.setAttribute("data-title", chart.title);
    container.appendChild(holder);

    var times = chart.times ? chart.times.map(function (ms) { return ms / 1000; }) : sampleTimes;
    var data = [times];
    var format = function (v) {
      return v == null ? "-" : v.toFixed(chart.decimals) + (chart.unit ? " " + chart.unit : "");
    };
    var series = [{label: "time", value: function (u, v) { return v == null ? "-" : duration(v); }}];
    var plain = 0;
    // Of two runs compared, the second's series are dashed in the colour of the first's of the same name.
    var colorOf = {};
    chart.series.forEach(function (s) {
      data.push(seriesValues(s, chart, times));
      var trip = s.constant !== undefined;
      var second = s.run === 1;
      var color = trip ? (tripColors[s.trip] || "#e0a000")
                  : (second && colorOf[s.base]) || palette[plain++ % palette.length];
      if (!trip && s.base !== undefined && !second) {
        colorOf[s.base] = color;
      }
      series.push({
        label: s.label,
        stroke: color,
        width: trip ? 1 : second ? 1.5 : 2,
        dash: trip ? (second ? [2, 4] : [5, 5]) : second ? [8, 4] : undefined,
        // A series of points (the temperatures the policies reported) is drawn as its points alone.
        paths: s.points ? function () { return null; }
               : (chart.steps || s.steps) && !trip ? uPlot.paths.stepped({align: 1}) : undefined,
        points: {show: !!s.points, size: 6, fill: color},
        // Two runs' samples share the times of both: a series is drawn across the other run's.
        spanGaps: !!s.gaps,
        value: function (u, v) { return format(v); }
      });
    });
    var options = commonOptions(width, 240, chart.range ? {range: chart.range} : {}, [
      tooltipPlugin(function (u, left) {
        var idx = u.posToIdx(left);
        if (idx == null || idx < 0 || idx >= times.length) {
          return null;
        }
        var lines = [duration(times[idx])];
        for (var i = 1; i < u.series.length; i++) {
          if (chart.series[i - 1].constant === undefined && u.data[i][idx] != null) {
            lines.push(u.series[i].label + ": " + format(u.data[i][idx]));
          }
        }
        return lines;
      }),
      signalsPlugin()
    ]);
    options.series = series;
    options.axes = [{label: "time", values: axisValues, incrs: timeSteps, space: 80}, {label: chart.axis}];
    options.legend = {live: true};
    charts.push(new uPlot(options, data, holder));
  });
  charts.forEach(whole);
  window.plyraCharts = charts;

  // Every plot's cursor at a time (s): the whole run is shown again when the time is outside the zoom.
  var cursorAt = document.createElement("span");
  cursorAt.className = "cursor-at";
  if (shown && shown.parentNode) {
    shown.parentNode.appendChild(cursorAt);
  }
  function moveCursor(seconds) {
    if (!charts.length) {
      return;
    }
    var first = charts[0];
    if (seconds < first.scales.x.min || seconds > first.scales.x.max) {
      resetAll();
    }
    first.setCursor({left: first.valToPos(seconds, "x"), top: first.over.clientHeight / 2}, true, true);
    cursorAt.textContent = "cursor at " + duration(seconds);
    window.plyraCursor = seconds;
  }
  window.plyraMoveCursor = moveCursor;
  if (resetButton) {
    resetButton.addEventListener("click", resetAll);
  }

  // The findings' times.
  Array.prototype.forEach.call(document.querySelectorAll("#findings a.at"), function (a) {
    a.addEventListener("click", function (event) {
      event.preventDefault();
      moveCursor(Number(a.getAttribute("data-t")) / 1000);
    });
  });

  // The events, their filters, and a click that moves the cursor to an event.
  var table = document.getElementById("events");
  var body = table && table.querySelector("tbody");
  if (body) {
    var rows = report.events.map(function (e) {
      var row = document.createElement("tr");
      [duration(e.t / 1000), e.lane || "", e.participant || "", e.routine || "", e.text].forEach(function (text) {
        var cell = document.createElement("td");
        cell.textContent = text;
        row.appendChild(cell);
      });
      row.setAttribute("data-t", String(e.t));
      row.className = "kind-" + e.kind;
      row.addEventListener("click", function () {
        var picked = body.querySelector("tr.picked");
        if (picked) {
          picked.classList.remove("picked");
        }
        row.classList.add("picked");
        moveCursor(e.t / 1000);
      });
      body.appendChild(row);
      return {event: e, row: row};
    });
    var filters = [["filter-lane", "lane"], ["filter-participant", "participant"], ["filter-routine", "routine"]];
    var count = document.getElementById("filter-count");
    var apply = function () {
      var wanted = filters.map(function (f) {
        var select = document.getElementById(f[0]);
        return select ? select.value : "";
      });
      var visible = 0;
      rows.forEach(function (r) {
        var keep = filters.every(function (f, i) { return wanted[i] === "" || (r.event[f[1]] || "") === wanted[i]; });
        r.row.style.display = keep ? "" : "none";
        visible += keep ? 1 : 0;
      });
      if (count) {
        count.textContent = visible + " of " + rows.length + " events";
      }
    };
    filters.forEach(function (f) {
      var select = document.getElementById(f[0]);
      if (!select) {
        return;
      }
      var values = [];
      report.events.forEach(function (e) {
        var v = e[f[1]] || "";
        if (v !== "" && values.indexOf(v) < 0) {
          values.push(v);
        }
      });
      if (f[1] !== "lane") {
        values.sort();
      }
      [""].concat(values).forEach(function (v) {
        var option = document.createElement("option");
        option.value = v;
        option.textContent = v === "" ? "all" : v;
        select.appendChild(option);
      });
      select.addEventListener("change", apply);
    });
    apply();
  }
  document.body.setAttribute("data-rendered", String(charts.length));
})();
