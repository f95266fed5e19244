'use strict';
// Plays the steps of config.json against native messaging hosts as soon as
// the browser loads the extension, and posts every reply (or why there was
// none) to the test's server. The extension decides nothing: what to send and
// what the replies must be are the test's business.
//
// A step: {name, host, via: "port" | "send", message, repeat?, burst?, hosts?}.
// "port" uses one runtime.connectNative port per host for the whole run, so
// later steps show whether the port survived earlier ones; "send" is one
// runtime.sendNativeMessage (one host process). With `repeat` the message goes
// that many times (all at once when `burst`) and the report carries the time
// taken and how many replies differed from the first. With `hosts` instead of
// `host`, the hosts take turns message by message and each one's time is
// reported apart, so that a change in the machine's load hits them alike.

const api = globalThis.browser ?? globalThis.chrome;

let reportBase = '';

async function report(path, value) {
  // text/plain keeps this a simple request: no preflight.
  await fetch(reportBase + path, {
    method: 'POST',
    headers: {'Content-Type': 'text/plain'},
    body: JSON.stringify(value),
  });
}

function disconnectReason(port) {
  const error = port.error ?? api.runtime.lastError;
  return error && error.message ? error.message : 'disconnected';
}

// One connectNative port whose replies are matched to requests in order.
class HostPort {
  constructor(host) {
    this.waiting = [];
    this.closed = null;
    this.port = api.runtime.connectNative(host);
    this.port.onMessage.addListener((reply) => {
      const next = this.waiting.shift();
      if (next) next.resolve(reply);
    });
    this.port.onDisconnect.addListener((port) => {
      this.closed = disconnectReason(port);
      for (const pending of this.waiting.splice(0)) pending.reject(new Error(this.closed));
    });
  }

  request(message) {
    if (this.closed) return Promise.reject(new Error(this.closed));
    return new Promise((resolve, reject) => {
      this.waiting.push({resolve, reject});
      try {
        this.port.postMessage(message);
      } catch (error) {
        this.waiting.pop();
        reject(error);
      }
    });
  }
}

const ports = new Map();

function portFor(host) {
  if (!ports.has(host)) ports.set(host, new HostPort(host));
  return ports.get(host);
}

function send(step) {
  if (step.via === 'send') return api.runtime.sendNativeMessage(step.host, step.message);
  return portFor(step.host).request(step.message);
}

function summary(replies, milliseconds) {
  const first = JSON.stringify(replies[0]);
  const differing = replies.filter((r) => JSON.stringify(r) !== first).length;
  return {milliseconds, replies: replies.length, differing, reply: replies[0]};
}

async function takingTurns(step) {
  const spent = step.hosts.map(() => 0);
  const replies = step.hosts.map(() => []);
  for (let i = 0; i < step.repeat; ++i) {
    for (let h = 0; h < step.hosts.length; ++h) {
      const started = performance.now();
      replies[h].push(await send({...step, host: step.hosts[h]}));
      spent[h] += performance.now() - started;
    }
  }
  return {hosts: step.hosts.map((host, h) => ({host, ...summary(replies[h], spent[h])}))};
}

async function repeated(step) {
  if (step.hosts) return takingTurns(step);
  const started = performance.now();
  let replies;
  if (step.burst) {
    replies = await Promise.all(Array.from({length: step.repeat}, () => send(step)));
  } else {
    replies = [];
    for (let i = 0; i < step.repeat; ++i) replies.push(await send(step));
  }
  return summary(replies, performance.now() - started);
}

async function run() {
  const config = await (await fetch(api.runtime.getURL('config.json'))).json();
  reportBase = config.report;
  await report('started', {userAgent: navigator.userAgent});
  for (const step of config.steps) {
    let outcome;
    try {
      outcome = step.repeat ? await repeated(step) : {reply: await send(step)};
    } catch (error) {
      outcome = {error: String(error && error.message ? error.message : error)};
    }
    await report('step', {name: step.name, ...outcome});
  }
  await report('done', {steps: config.steps.length});
}

run().catch((error) => report('failed', {error: String(error)}));
