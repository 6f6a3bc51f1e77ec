'use strict';

// The page of the gRPC web interface: it reads the service's methods from
// "methods" and calls one through "invoke", both beside the page itself.

const $ = (id) => document.getElementById(id);
let current = null;

function kindOf(m) {
  if (m.clientStreaming && m.serverStreaming) return 'bidi stream';
  if (m.clientStreaming) return 'client stream';
  if (m.serverStreaming) return 'server stream';
  return '';
}

function clearResult() {
  $('status').textContent = '';
  $('status').className = '';
  $('cut').textContent = '';
  $('responses').textContent = '';
  $('headers').textContent = '';
  $('trailers').textContent = '';
}

function fillTable(table, entries) {
  table.textContent = '';
  for (const [key, value] of entries) {
    const row = table.insertRow();
    row.insertCell().textContent = key;
    row.insertCell().textContent = value;
  }
}

function select(m, button) {
  current = m;
  for (const b of document.querySelectorAll('button.method')) b.classList.remove('selected');
  button.classList.add('selected');
  $('method-name').textContent = m.fullName;
  $('types').textContent = m.requestType + ' \u2192 ' + m.responseType;
  $('hint').textContent = m.clientStreaming
    ? 'A list of request messages, sent in order.' : '';
  $('request').value = JSON.stringify(m.template, null, 2);
  $('invoke').disabled = false;
  clearResult();
}

function showFailure(text) {
  clearResult();
  $('status').textContent = text;
  $('status').className = 'failed';
}

function showResult(r) {
  clearResult();
  $('status').textContent = r.code + ' ' + r.codeName + (r.message ? ': ' + r.message : '');
  $('status').className = r.code === 0 ? 'ok' : 'failed';
  if (r.cut) {
    const n = r.messages.length;
    $('cut').textContent = (n === 1 ? 'Only the first reply is shown'
      : 'Only the first ' + n + ' replies are shown') + ': the rest was cut.';
  }
  r.messages.forEach((msg) => {
    const pre = document.createElement('pre');
    pre.className = 'message';
    pre.textContent = JSON.stringify(msg, null, 2);
    $('responses').appendChild(pre);
  });
  fillTable($('headers'), r.headers);
  fillTable($('trailers'), r.trailers);
}

async function invoke() {
  if (!current) return;
  let request;
  try {
    request = JSON.parse($('request').value);
  } catch (e) {
    showFailure('The request is not valid JSON: ' + e.message);
    return;
  }
  $('invoke').disabled = true;
  clearResult();
  $('status').textContent = 'Calling\u2026';
  $('status').className = 'pending';
  try {
    const resp = await fetch('invoke', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({method: current.fullName, request: request}),
    });
    const body = await resp.json().catch(() => ({error: 'HTTP ' + resp.status}));
    if (!resp.ok) showFailure(body.error || 'HTTP ' + resp.status);
    else showResult(body);
  } catch (e) {
    showFailure(e.message);
  } finally {
    $('invoke').disabled = false;
  }
}

async function load() {
  $('invoke').addEventListener('click', invoke);
  let data;
  try {
    const resp = await fetch('methods');
    if (!resp.ok) throw new Error('HTTP ' + resp.status);
    data = await resp.json();
  } catch (e) {
    $('method-name').textContent = 'The methods could not be read: ' + e.message;
    return;
  }
  $('target').textContent = data.target;
  document.title = data.target + ' \u00b7 gRPC';
  const list = $('methods');
  let service = null;
  for (const m of data.methods) {
    if (m.service !== service) {
      service = m.service;
      const head = document.createElement('li');
      head.className = 'service';
      head.textContent = service;
      list.appendChild(head);
    }
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'method';
    button.dataset.method = m.fullName;
    button.textContent = m.method;
    const kind = kindOf(m);
    if (kind) {
      const span = document.createElement('span');
      span.className = 'kind';
      span.textContent = kind;
      button.appendChild(span);
    }
    button.addEventListener('click', () => select(m, button));
    item.appendChild(button);
    list.appendChild(item);
  }
  if (data.methods.length === 0) $('method-name').textContent = 'The service has no methods.';
  document.body.dataset.ready = 'true';
}

load();
