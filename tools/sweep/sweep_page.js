// The sweep's page: the scatter of two outcomes of every point, the Pareto front over it, the
// nearest point's parameters on hover and, on a click, the commands that reproduce it. Every text
// that came from the sweep is set as text, never as markup.
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("sweep-data").textContent);
  var points = data.points.slice().sort(function (a, b) { return a.x - b.x || a.y - b.y; });
  var front = points.filter(function (p) { return p.front; });
  var goal = function (axis) { return axis.outcome + " (" + (axis.high ? "higher" : "lower") + " is better)"; };
  document.getElementById("about").textContent =
    data.sweep + ": " + data.points.length + " points plotted" +
    (data.unplotted ? ", " + data.unplotted + " without both outcomes (failed points among them) left out" : "") +
    "; " + front.length + " on the Pareto front. x: " + goal(data.x) + "; y: " + goal(data.y) + ".";
  var xs = points.map(function (p) { return p.x; });
  var all = points.map(function (p) { return p.y; });
  var onFront = points.map(function (p) { return p.front ? p.y : null; });
  function padded(u, min, max) {
    var span = max - min || Math.abs(max) || 1;
    return [min - span * 0.05, max + span * 0.05];
  }
  var holder = document.getElementById("chart");
  var chart = new uPlot({
    width: Math.max(480, Math.min(1100, window.innerWidth - 40)),
    height: 520,
    // A margin around the points, so that none sits on the frame.
    scales: {x: {time: false, range: padded}, y: {range: padded}},
    legend: {show: false},
    cursor: {points: {show: false}, drag: {x: true, y: true}},
    axes: [{label: data.x.outcome}, {label: data.y.outcome}],
    series: [
      {},
      {label: "points", stroke: "#4a77b4", paths: function () { return null; }, points: {show: true, size: 7, fill: "#4a77b4"}},
      {label: "Pareto front", stroke: "#d1432f", width: 2, spanGaps: true, points: {show: true, size: 9, fill: "#d1432f"}}
    ]
  }, [xs, all, onFront], holder);

  function nearest(event) {
    var rect = chart.over.getBoundingClientRect();
    var left = event.clientX - rect.left;
    var top = event.clientY - rect.top;
    var best = null;
    var bestDistance = Infinity;
    for (var i = 0; i < points.length; i++) {
      var dx = chart.valToPos(points[i].x, "x") - left;
      var dy = chart.valToPos(points[i].y, "y") - top;
      var distance = dx * dx + dy * dy;
      if (distance < bestDistance) {
        bestDistance = distance;
        best = points[i];
      }
    }
    return bestDistance <= 400 ? best : null;
  }
  function describe(point) {
    var lines = ["point " + point.point + (point.front ? " (on the Pareto front)" : "") + ", " + point.status,
                 data.x.outcome + " = " + point.x, data.y.outcome + " = " + point.y];
    data.parameters.forEach(function (path, i) { lines.push(path + " = " + JSON.stringify(point.parameters[i])); });
    return lines.join("\n");
  }
  var hover = document.getElementById("hover");
  chart.over.addEventListener("mousemove", function (event) {
    var point = nearest(event);
    hover.textContent = point ? describe(point) : "";
  });
  chart.over.addEventListener("click", function (event) {
    var point = nearest(event);
    if (!point) {
      return;
    }
    document.getElementById("reproduce").hidden = false;
    document.getElementById("command").textContent = data.command.split("{N}").join(String(point.point));
  });
  // The front's points in a table: their outcomes and parameters.
  var table = document.getElementById("front");
  var head = table.createTHead().insertRow();
  ["point", data.x.outcome, data.y.outcome].concat(data.parameters).forEach(function (name) {
    var cell = document.createElement("th");
    cell.textContent = name;
    head.appendChild(cell);
  });
  var body = table.createTBody();
  front.forEach(function (p) {
    var row = body.insertRow();
    [p.point, p.x, p.y].concat(p.parameters.map(function (v) { return JSON.stringify(v); })).forEach(function (value) {
      row.insertCell().textContent = String(value);
    });
  });
  // For a test that looks at the page: the chart, and where a point is drawn.
  window.plyraSweep = {
    chart: chart,
    data: data,
    at: function (index) {
      var rect = chart.over.getBoundingClientRect();
      var p = points[index];
      return {x: rect.left + chart.valToPos(p.x, "x"), y: rect.top + chart.valToPos(p.y, "y"), point: p.point, px: p.x, py: p.y};
    }
  };
})();
