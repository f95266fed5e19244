#!/usr/bin/python3
"""Starts a headless Chromium or Firefox with the test extension loaded, keeps it
running until a line (or end of input) arrives on stdin, then closes it the
way a user would and waits for it to exit.

    browser_driver.py --browser chromium|firefox --extension DIR --home DIR
                      --profile DIR --log FILE

stdout gets "running <pid>" once the extension is installed and "closed <status>"
at the end; anything that goes wrong is one line on stderr and exit status 1.
The browser gets the driver's environment with HOME replaced and no DISPLAY;
its own output goes to the log file. Should the driver die, the kernel kills
the browser with it (PR_SET_PDEATHSIG), so no browser outlives a failed test.

Chromium is closed over --remote-debugging-pipe (Browser.close); Firefox gets
the extension and the close over WebDriver BiDi (webExtension.install,
browser.close) on a loopback port it picks itself.
"""

import argparse
import asyncio
import ctypes
import fcntl
import json
import os
import re
import signal
import subprocess
import sys
import threading

CLOSE_SECONDS = 60
START_SECONDS = 90


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def browser_environment(home):
    env = dict(os.environ)
    env.pop('DISPLAY', None)
    env.pop('WAYLAND_DISPLAY', None)
    env['HOME'] = home
    return env


def wait_for_stdin():
    sys.stdin.readline()


def finish(process):
    try:
        status = process.wait(CLOSE_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        sys.exit('browser did not exit within %d s of being closed' % CLOSE_SECONDS)
    print('closed %d' % status, flush=True)


def run_chromium(args, log):
    # fd 3: commands to the browser, fd 4: its answers; NUL-terminated JSON.
    to_browser_read, to_browser_write = os.pipe()
    from_browser_read, from_browser_write = os.pipe()

    def child_setup():
        die_with_parent()
        # Out of the way first: either pipe end may itself be 3 or 4.
        commands = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD_CLOEXEC, 10)
        answers = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD_CLOEXEC, 10)
        os.dup2(commands, 3)
        os.dup2(answers, 4)

    # --no-sandbox: Chromium's sandbox refuses to run as root, as CI does.
    command = [
        'chromium', '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
        '--no-default-browser-check', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--password-store=basic',
        '--use-mock-keychain',
        '--user-data-dir=' + os.path.join(args.home, '.config', 'chromium'),
        '--load-extension=' + args.extension,
        '--disable-extensions-except=' + args.extension,
        '--disable-features=DisableLoadExtensionCommandLineSwitch',
        '--remote-debugging-pipe', 'about:blank',
    ]
    process = subprocess.Popen(command, env=browser_environment(args.home), stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log, preexec_fn=child_setup, close_fds=False)
    os.close(to_browser_read)
    os.close(from_browser_write)
    print('running %d' % process.pid, flush=True)
    wait_for_stdin()
    try:
        os.write(to_browser_write, json.dumps({'id': 1, 'method': 'Browser.close'}).encode() + b'\0')
    except OSError:
        pass  # already gone: its exit status says why
    finish(process)


async def bidi(url, extension):
    import websockets  # python3-websockets; only Firefox needs it
    connection = await websockets.connect(url, max_size=None)
    counter = 0

    async def command(method, params):
        nonlocal counter
        counter += 1
        await connection.send(json.dumps({'id': counter, 'method': method, 'params': params}))
        while True:
            answer = json.loads(await connection.recv())
            if answer.get('id') == counter:
                if answer.get('type') == 'error':
                    raise RuntimeError('%s: %s %s' % (method, answer.get('error'), answer.get('message')))
                return answer.get('result')

    await command('session.new', {'capabilities': {}})
    await command('webExtension.install', {'extensionData': {'type': 'path', 'path': extension}})
    return connection, command


def run_firefox(args, log):
    os.makedirs(args.profile, exist_ok=True)
    prefs = {
        'browser.shell.checkDefaultBrowser': False,
        'browser.startup.homepage_override.mstone': 'ignore',
        'datareporting.policy.dataSubmissionEnabled': False,
        'toolkit.telemetry.reportingpolicy.firstRun': False,
        'app.update.disabledForTesting': True,
        'extensions.update.enabled': False,
    }
    with open(os.path.join(args.profile, 'user.js'), 'w') as user_js:
        for name, value in prefs.items():
            user_js.write('user_pref(%s, %s);\n' % (json.dumps(name), json.dumps(value)))
    command = ['firefox-esr', '--headless', '--no-remote', '--profile', args.profile,
               '--remote-debugging-port', '0', 'about:blank']
    process = subprocess.Popen(command, env=browser_environment(args.home), stdin=subprocess.DEVNULL,
                               stdout=log, stderr=subprocess.PIPE, preexec_fn=die_with_parent)
    # The port it picked is in a line on stderr; everything goes on to the log.
    found = threading.Event()
    url = []

    def copy_stderr():
        for raw in process.stderr:
            log.write(raw)
            log.flush()
            match = re.search(rb'WebDriver BiDi listening on (ws://\S+)', raw)
            if match and not found.is_set():
                url.append(match.group(1).decode() + '/session')
                found.set()
        found.set()

    threading.Thread(target=copy_stderr, daemon=True).start()
    if not found.wait(START_SECONDS) or not url:
        process.kill()
        sys.exit('firefox did not open its WebDriver BiDi port')

    async def session():
        connection, command = await bidi(url[0], args.extension)
        print('running %d' % process.pid, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, wait_for_stdin)
        try:
            await command('browser.close', {})
        except Exception:  # the connection ends as the browser goes; that is the point
            pass
        await connection.close()

    try:
        asyncio.run(session())
    except Exception as error:
        process.kill()
        process.wait()
        sys.exit('firefox: %s' % error)
    finish(process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--browser', choices=['chromium', 'firefox'], required=True)
    parser.add_argument('--extension', required=True)
    parser.add_argument('--home', required=True)
    parser.add_argument('--profile', required=True)
    parser.add_argument('--log', required=True)
    args = parser.parse_args()
    with open(args.log, 'ab') as log:
        (run_chromium if args.browser == 'chromium' else run_firefox)(args, log)


if __name__ == '__main__':
    main()
