// The floor view in the browser: one WebSocket (/live) brings the page's data whenever it
// changes, and the page draws it. Every name and word that comes from a line computer is put
// on the page as text (textContent), never as markup. The last message and when it came are
// kept in window.floor for the tests and the benchmark.
'use strict';

window.floor = { message: null, receivedAt: 0, messages: 0, charts: {} };

const E10 = {
  'productive': 'Productive', 'standby': 'Standby', 'engineering': 'Engineering',
  'scheduled down': 'Scheduled down', 'unscheduled down': 'Unscheduled down',
  'non-scheduled': 'Non-scheduled'
};

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function percent(x) { return x === null || x === undefined ? '–' : (100 * x).toFixed(1) + ' %'; }

function duration(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min';
  if (s < 86400) return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
  return Math.floor(s / 86400) + ' d ' + Math.floor((s % 86400) / 3600) + ' h';
}

function hourLabel(iso) {
  const d = new Date(iso);
  return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

function dayLabel(iso) { return new Date(iso + 'T00:00:00Z').toLocaleDateString(); }

function pageParams() {
  const q = new URLSearchParams(location.search);
  return { line: q.get('line'), fixture: q.get('fixture') || '' };
}

function placeHref(line, fixture) {
  const q = new URLSearchParams({ line: line });
  if (fixture) { q.set('fixture', fixture); return '/fixture?' + q.toString(); }
  return '/line?' + q.toString();
}

// The server's clock, as the last message had it: durations are counted from it, so that a
// wall screen whose own clock is off still says how long a fixture has stood.
let skewMs = 0;
function serverNow() { return Date.now() - skewMs; }

function chart(id, config) {
  const canvas = document.getElementById(id);
  if (!canvas || typeof Chart === 'undefined') return null;
  let c = window.floor.charts[id];
  if (!c) {
    config.options = Object.assign({ animation: false, responsive: true,
      maintainAspectRatio: false, plugins: { legend: { labels: { color: '#ddd' } } } },
      config.options || {});
    c = new Chart(canvas, config);
    window.floor.charts[id] = c;
  } else {
    c.data.labels = config.data.labels;
    config.data.datasets.forEach((d, i) => { c.data.datasets[i].data = d.data; });
    c.update('none');
  }
  return c;
}

function unitsAndYield(id, rows, label) {
  chart(id, {
    type: 'bar',
    data: {
      labels: rows.map(label),
      datasets: [
        { label: 'Units', data: rows.map(r => r.runs), backgroundColor: '#4a90d9', yAxisID: 'y' },
        { label: 'First-pass yield %', type: 'line', borderColor: '#f5c542',
          backgroundColor: '#f5c542', yAxisID: 'fpy',
          data: rows.map(r => r.firstRuns ? 100 * r.firstFlashed / r.firstRuns : null) }
      ]
    },
    options: { scales: {
      x: { ticks: { color: '#ccc' } },
      y: { beginAtZero: true, ticks: { color: '#ccc' } },
      fpy: { position: 'right', min: 0, max: 100, ticks: { color: '#f5c542' },
             grid: { drawOnChartArea: false } } } }
  });
}

function pareto(rows) {
  const total = rows.reduce((a, r) => a + r.runs, 0);
  let running = 0;
  chart('pareto', {
    type: 'bar',
    data: {
      labels: rows.map(r => (r.stage || '?') + ' / ' + (r.code || '?')),
      datasets: [
        { label: 'Failed runs', data: rows.map(r => r.runs), backgroundColor: '#d9534f',
          yAxisID: 'y' },
        { label: 'Cumulative %', type: 'line', borderColor: '#ddd', yAxisID: 'share',
          data: rows.map(r => { running += r.runs; return total ? 100 * running / total : 0; }) }
      ]
    },
    options: { scales: {
      x: { ticks: { color: '#ccc' } },
      y: { beginAtZero: true, ticks: { color: '#ccc', precision: 0 } },
      share: { position: 'right', min: 0, max: 100, grid: { drawOnChartArea: false },
               ticks: { color: '#ddd' } } } }
  });
  const canvas = document.getElementById('pareto');
  if (canvas) canvas.dataset.rows = JSON.stringify(rows.map(r => [r.stage, r.code, r.runs]));
}

function showTrouble(message) {
  const t = document.getElementById('trouble');
  t.hidden = !message;
  t.textContent = message ? 'Records database: ' + message : '';
}

function showAlarms(alarms) {
  const box = document.getElementById('alarms');
  box.replaceChildren();
  box.hidden = alarms.length === 0;
  for (const a of alarms) {
    const row = el('div', 'alarm');
    row.dataset.alarm = a.id;
    row.dataset.line = a.line;
    row.dataset.fixture = a.fixture;
    const link = el('a', 'alarm-place', a.fixture ? a.line + ' · ' + a.fixture : a.line);
    link.href = placeHref(a.line, a.fixture);
    row.append(el('span', 'alarm-mark', 'ALARM'), link, el('span', 'alarm-what', a.what),
               el('span', 'alarm-since', duration(serverNow() - Date.parse(a.raisedAt)) +
                  (a.timesSaid > 1 ? ' · said ' + a.timesSaid + ' times' : '')));
    box.append(row);
  }
}

function tile(p) {
  const t = el('a', 'tile');
  t.href = placeHref(p.line, p.fixture);
  const silent = p.silent === true;
  t.dataset.line = p.line;
  t.dataset.fixture = p.fixture;
  t.dataset.state = p.state || '';
  t.dataset.e10 = silent ? 'silent' : (p.e10 || 'unknown');
  t.dataset.units = p.unitsPerHour;
  if (p.alarms > 0) t.classList.add('alarmed');
  t.append(el('div', 'tile-name', p.fixture || p.line));
  const state = silent ? 'SILENT' : (p.state ? p.state.toUpperCase() : 'NO STATE');
  t.append(el('div', 'tile-state', state));
  const since = silent ? p.reportedAt : p.since;
  t.append(el('div', 'tile-since', since ? (silent ? 'nothing heard for ' : 'for ') +
                                           duration(serverNow() - Date.parse(since)) : ''));
  if (p.detail && !silent) t.append(el('div', 'tile-detail', p.detail));
  const figures = el('dl', 'tile-figures');
  const add = (name, value) => { figures.append(el('dt', '', name), el('dd', '', value)); };
  add('Units/h', p.unitsPerHour);
  add('FPY hour', percent(p.fpyHour));
  add('FPY shift', percent(p.fpyShift));
  if (p.fixture) add('Unit time', p.unitTime ? p.unitTime.toFixed(1) + ' s' : '–');
  t.append(figures);
  if (p.alarms > 0) t.append(el('div', 'tile-alarm', 'ALARM'));
  t.setAttribute('aria-label', [p.fixture ? p.line + ' ' + p.fixture : p.line, state,
    p.detail || '', 'units per hour ' + p.unitsPerHour, 'first-pass yield this hour ' +
    percent(p.fpyHour), p.alarms > 0 ? 'alarm' : ''].join(', '));
  return t;
}

function showLines(places, only) {
  const main = document.getElementById('lines');
  main.replaceChildren();
  const byLine = new Map();
  for (const p of places) {
    if (only && p.line !== only.line) continue;
    if (only && only.fixture && p.fixture !== only.fixture && p.fixture !== '') continue;
    if (!byLine.has(p.line)) byLine.set(p.line, []);
    byLine.get(p.line).push(p);
  }
  for (const [line, items] of byLine) {
    const section = el('section', 'line');
    section.dataset.line = line;
    const whole = items.find(p => p.fixture === '');
    const head = el('h2', 'line-name');
    const link = el('a', '', line);
    link.href = placeHref(line, '');
    head.append(link);
    if (whole) {
      head.append(el('span', 'line-figures', whole.unitsPerHour + ' units/h · FPY hour ' +
        percent(whole.fpyHour) + ' · shift ' + (whole.shift || '–') + ' ' +
        percent(whole.fpyShift)));
      if (whole.alarms > 0) head.append(el('span', 'tile-alarm', 'ALARM'));
    }
    section.append(head);
    const grid = el('div', 'tiles');
    for (const p of items) if (p.fixture !== '') grid.append(tile(p));
    section.append(grid);
    main.append(section);
  }
}

function drawFactory(f) {
  showAlarms(f.alarms);
  showLines(f.places, null);
  unitsAndYield('hours', f.hours, r => hourLabel(r.hour));
  pareto(f.pareto);
}

function drawPlace(f, p, params) {
  document.getElementById('title').textContent =
    params.fixture ? params.line + ' · ' + params.fixture : params.line;
  document.title = 'ZIDARI floor: ' + document.getElementById('title').textContent;
  if (f) {
    showAlarms(f.alarms.filter(a => a.line === params.line &&
                                    (!params.fixture || a.fixture === params.fixture)));
    showLines(f.places, params);
  }
  if (!p) return;
  const limit = p.settings ? p.settings.h : null;
  chart('control', {
    type: 'line',
    data: {
      labels: p.hours.map(r => hourLabel(r.hour)),
      datasets: [
        { label: 'CUSUM (highest in the hour)', data: p.hours.map(r => r.cusumPeak),
          borderColor: '#4a90d9', stepped: true },
        { label: 'Limit h', data: p.hours.map(() => limit), borderColor: '#d9534f',
          borderDash: [6, 4], pointRadius: 0 }
      ]
    },
    options: { scales: { x: { ticks: { color: '#ccc' } },
                         y: { beginAtZero: true, ticks: { color: '#ccc' } } } }
  });
  const control = document.getElementById('control');
  control.dataset.peaks = JSON.stringify(p.hours.map(r => r.cusumPeak));
  control.dataset.limit = limit;
  unitsAndYield('hours', p.hours, r => hourLabel(r.hour));
  unitsAndYield('days', p.days, r => dayLabel(r.day));
  const baseline = p.watch ? p.watch.timeMean : null;
  chart('unittime', {
    type: 'line',
    data: {
      labels: p.hours.map(r => hourLabel(r.hour)),
      datasets: [
        { label: 'Unit time (s)', borderColor: '#5cb85c',
          data: p.hours.map(r => r.timedUnits ? r.unitSeconds / r.timedUnits : null) },
        { label: 'Baseline', borderColor: '#aaa', borderDash: [6, 4], pointRadius: 0,
          data: p.hours.map(() => baseline) }
      ]
    },
    options: { scales: { x: { ticks: { color: '#ccc' } }, y: { ticks: { color: '#ccc' } } } }
  });
  pareto(p.pareto);

  const watch = document.getElementById('watch');
  watch.replaceChildren();
  const add = (name, value) => { watch.append(el('dt', '', name), el('dd', '', value)); };
  if (p.watch) {
    add('Baseline failure rate', percent(p.watch.baseline) + ' (' +
        (p.watch.baselineFrom === 'set' ? 'set' : p.watch.baselineFrom === 'history' ?
         'from the line\'s last 30 days' : 'still learning') + ')');
    add('CUSUM now', p.watch.cusum.toFixed(2) + ' of ' + limit + ' over ' + p.watch.units +
        ' units, ' + p.watch.failures + ' failed');
    if (p.watch.timeMean)
      add('Unit time baseline', p.watch.timeMean.toFixed(1) + ' s ± ' +
          (p.watch.timeSd || 0).toFixed(1) + ' s');
  }
  if (p.settings) {
    add('Rate to catch', p.settings.p1 ? percent(p.settings.p1) : 'twice the baseline');
    add('Silent after', p.settings.silent_after);
    add('Said again after', p.settings.say_again_after);
  }

  const alarms = document.querySelector('#alarmlog tbody');
  alarms.replaceChildren();
  for (const a of p.alarms) {
    const row = el('tr');
    row.dataset.alarm = a.id;
    row.append(el('td', '', new Date(a.raisedAt).toLocaleString()), el('td', '', a.fixture || '(line)'),
               el('td', '', a.what),
               el('td', '', a.acknowledgedAt ? new Date(a.acknowledgedAt).toLocaleString() + ' by ' +
                             a.acknowledgedBy + ': ' + a.why : 'not yet'));
    alarms.append(row);
  }
  const states = document.querySelector('#states tbody');
  states.replaceChildren();
  for (const s of p.states.slice().reverse()) {
    const row = el('tr');
    row.dataset.e10 = s.e10 || '';
    row.append(el('td', '', new Date(s.since).toLocaleString()), el('td', '', s.fixture),
               el('td', '', s.state), el('td', '', E10[s.e10] || s.e10), el('td', '', s.detail || ''));
    states.append(row);
  }
}

function receive(message) {
  window.floor.message = message;
  window.floor.receivedAt = Date.now();
  window.floor.messages += 1;
  if (message.factory) skewMs = Date.now() - Date.parse(message.factory.at);
  showTrouble(message.trouble);
  document.getElementById('database').textContent = 'Read from ' + message.database;
  const page = document.body.dataset.page;
  if (page === 'factory') {
    if (message.factory) drawFactory(message.factory);
  } else {
    drawPlace(message.factory, message.place, pageParams());
  }
  document.body.dataset.ready = 'yes';
}

function connect() {
  const params = pageParams();
  const url = new URL('/live', location.href);
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  if (document.body.dataset.page === 'place' && params.line !== null) {
    url.searchParams.set('line', params.line);
    if (params.fixture) url.searchParams.set('fixture', params.fixture);
  }
  const socket = new WebSocket(url.toString());
  socket.onmessage = event => receive(JSON.parse(event.data));
  socket.onclose = () => {
    showTrouble('the floor view is away; trying again');
    setTimeout(connect, 2000);
  };
}

function tick() {
  document.getElementById('clock').textContent = new Date(serverNow()).toLocaleTimeString();
}

window.addEventListener('DOMContentLoaded', () => {
  connect();
  tick();
  setInterval(tick, 1000);
});
