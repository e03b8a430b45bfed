#!/usr/bin/python3
"""The hub's web page in headless Chromium, against the real kestrova-hub and kestrova-board on
loopback.

Usage: webpage_test.py HUB BOARD [unittest arguments]

Chromium and ChromeDriver are found on PATH, or named by KESTROVA_CHROMIUM and
KESTROVA_CHROMEDRIVER. A browser that cannot start fails every case.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as error:
    sys.exit(f"webpage_test: cannot use Selenium ({error}); "
             "scripts/setup --for-tests installs python3-selenium for /usr/bin/python3")

HUB = BOARD = ''
# Everything here talks to loopback only; a proxy from the environment must not get in between.
for variable in ('http_proxy', 'https_proxy', 'all_proxy', 'HTTP_PROXY', 'HTTPS_PROXY',
                 'ALL_PROXY'):
    os.environ.pop(variable, None)
os.environ['NO_PROXY'] = os.environ['no_proxy'] = '*'

WAIT_S = 10
# The page must show a change made elsewhere within this long.
LIVE_S = 1.0
HOSTILE_NAME = '<img src=x onerror=alert(1)>'
LONG_NAME = 'W' * 64


class Program:
    """A child process whose standard output is gathered line by line."""

    def __init__(self, *arguments):
        self.lines = []
        self.ended = False
        self.changed = threading.Condition()
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip('\n'))
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def mark(self):
        with self.changed:
            return len(self.lines)

    def wait_for(self, pattern, since=0, timeout=WAIT_S):
        """The first line from `since` on that matches `pattern`, once it is there."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines[since:]:
                    match = expression.search(line)
                    if match:
                        return match
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    raise AssertionError(f'{self.process.args[0]} never printed a line like '
                                         f'{pattern!r}; it printed {self.lines[since:]}')
                self.changed.wait(left)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)


class Rig:
    """A simulated board and a hub in front of it, both on loopback."""

    def __init__(self, board_options=(), hub_options=()):
        self.board_options = list(board_options)
        self.board = None
        self.board_port = 0
        self.start_board()
        self.hub = Program(HUB, '--board', '127.0.0.1', '--board-port', str(self.board_port),
                           '--http-port', '0', '--relay-port', '0', *hub_options)
        address = self.hub.wait_for(r'^http on (http://127\.0\.0\.1:\d+)/$').group(1)
        self.url = address + '/'
        self.token = ''

    def start_board(self):
        port = str(self.board_port)
        self.board = Program(BOARD, '--port', port, *self.board_options)
        self.board_port = int(self.board.wait_for(r'^listening on 127\.0\.0\.1:(\d+)$').group(1))

    def stop_board(self):
        self.board.stop()

    def stop(self):
        self.hub.stop()
        self.board.stop()

    def api(self, method, path, body=None):
        """The status and JSON body of one API request."""
        headers = {'Authorization': f'Bearer {self.token}'} if self.token else {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers['Content-Type'] = 'application/json'
        request = urllib.request.Request(self.url.rstrip('/') + path, data=data,
                                         headers=headers, method=method)
        try:
            with OPENER.open(request, timeout=WAIT_S) as response:
                return response.status, json.loads(response.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b'null')

    def wait_board_command(self, command, since):
        """The state word the board reported after obeying `command`."""
        match = self.board.wait_for(r'^received "' + re.escape(command) + r'", state ([0-9A-F]{4})$',
                                    since)
        return int(match.group(1), 16)


OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))

# Everything a case looks at, read in one go.
SNAPSHOT = """
const text = (id) => document.getElementById(id).textContent;
const time = document.querySelector('#read-at time');
return {
  connection: text('connection'),
  readAt: time ? time.dateTime : '',
  allDisabled: [document.getElementById('all-on').disabled,
                document.getElementById('all-off').disabled],
  tokenShown: !document.getElementById('token-form').hidden,
  tokenMessage: text('token-message'),
  relays: [...document.querySelectorAll('#relays > li')].map((item) => {
    const button = item.querySelector('.switch');
    const pulse = item.querySelector('.pulse');
    return {
      id: button.id,
      pressed: button.getAttribute('aria-pressed'),
      disabled: button.disabled,
      pending: button.classList.contains('pending'),
      number: item.querySelector('.number').textContent,
      name: item.querySelector('.name').textContent,
      pulse: !pulse.hidden,
      error: item.querySelector('.error').textContent,
    };
  }),
};
"""


def relays_on(state):
    return [n for n in range(1, 17) if state & (1 << (16 - n))]


def shown_on(snapshot):
    return [n for n, r in enumerate(snapshot['relays'], 1) if r['pressed'] == 'true']


def usable(snapshot):
    return (len(snapshot['relays']) == 16 and
            not any(r['disabled'] for r in snapshot['relays']) and
            snapshot['connection'].startswith('Connected to'))


def start_browser():
    chromium = (os.environ.get('KESTROVA_CHROMIUM') or shutil.which('chromium') or
                shutil.which('chromium-browser'))
    driver = os.environ.get('KESTROVA_CHROMEDRIVER') or shutil.which('chromedriver')
    if not chromium or not driver:
        raise RuntimeError('no Chromium or ChromeDriver found; scripts/setup --for-tests '
                           'installs chromium and chromium-driver')
    profile = tempfile.mkdtemp(prefix='kestrova-chromium-')
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    # No connection anywhere but to the page: no proxy, no background or update traffic.
    for flag in ('--headless=new', '--disable-gpu', '--no-proxy-server', '--disable-quic',
                 '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--disable-extensions',
                 '--disable-default-apps', '--disable-dev-shm-usage',
                 '--window-size=1280,900', f'--user-data-dir={profile}'):
        options.add_argument(flag)
    if hasattr(os, 'geteuid') and os.geteuid() == 0:
        # Chromium's sandbox refuses to run as root.
        options.add_argument('--no-sandbox')
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    browser = webdriver.Chrome(service=Service(driver), options=options)
    browser.set_page_load_timeout(WAIT_S)
    return browser, profile


BROWSER = None
PROFILE = ''


def setUpModule():
    global BROWSER, PROFILE
    BROWSER, PROFILE = start_browser()


def tearDownModule():
    if BROWSER is not None:
        BROWSER.quit()
    shutil.rmtree(PROFILE, ignore_errors=True)


class PageCase(unittest.TestCase):
    """One rig per class, the module's browser on its page."""

    board_options = ()
    hub_options = ()

    @classmethod
    def setUpClass(cls):
        cls.rig = Rig(cls.board_options, cls.hub_options)

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()

    def snapshot(self):
        return BROWSER.execute_script(SNAPSHOT)

    def wait_page(self, condition, why, timeout=WAIT_S):
        """Polls the page until `condition(snapshot)` holds; fails with the last snapshot."""
        last = {}

        def check(_):
            nonlocal last
            last = self.snapshot()
            return condition(last)

        try:
            WebDriverWait(BROWSER, timeout, poll_frequency=0.05).until(check)
        except TimeoutException:
            self.fail(f'the page never showed {why} within {timeout} s; it showed {last}')
        return last

    def open_page(self):
        BROWSER.get(self.rig.url)
        return self.wait_page(usable, 'usable switches')

    def console_errors(self):
        return [entry for entry in BROWSER.get_log('browser') if entry['level'] == 'SEVERE']

    def switch(self, relay):
        return BROWSER.find_element('id', f'switch-{relay}')


class PlainHub(PageCase):
    """No token, no names file."""

    board_options = ('--state', '2801')

    def test_page_loads_without_console_errors_and_shows_the_board_state(self):
        BROWSER.get_log('browser')
        shown = self.open_page()
        status, state = self.rig.api('GET', '/api/state')
        self.assertEqual(status, 200)
        self.assertEqual(shown_on(shown), relays_on(int(state['state'], 16)))
        self.assertEqual(shown_on(shown), [3, 5, 16])
        self.assertEqual(shown['connection'], f'Connected to 127.0.0.1:{self.rig.board_port}')
        self.assertEqual(shown['readAt'], state['read_at'])
        self.assertEqual([r['number'] for r in shown['relays']], [str(n) for n in range(1, 17)])
        self.assertEqual([r['name'] for r in shown['relays']], [f'Relay {n}' for n in range(1, 17)])
        self.assertEqual(shown['allDisabled'], [False, False])
        self.assertEqual(self.console_errors(), [])

    def test_page_files_are_served_with_type_cache_and_policy(self):
        files = {'/': 'text/html', '/app.js': 'text/javascript', '/style.css': 'text/css',
                 '/icon.svg': 'image/svg+xml'}
        for path, kind in files.items():
            with self.subTest(path=path):
                with OPENER.open(self.rig.url.rstrip('/') + path, timeout=WAIT_S) as response:
                    headers = response.headers
                    body = response.read()
                self.assertTrue(body)
                self.assertEqual(headers.get_content_type(), kind)
                self.assertEqual(headers['Cache-Control'], 'no-cache')
                self.assertEqual(headers['X-Content-Type-Options'], 'nosniff')
                policy = [p.strip() for p in headers['Content-Security-Policy'].split(';')]
                self.assertIn("default-src 'none'", policy)
                self.assertIn("script-src 'self'", policy)
                self.assertIn("connect-src 'self'", policy)
        with OPENER.open(self.rig.url, timeout=WAIT_S) as response:
            page = response.read().decode()
        # Nothing from elsewhere, no script or style in the page itself.
        self.assertNotRegex(page, r'(?i)(src|href)\s*=\s*"(https?:)?//')
        self.assertNotRegex(page, r'(?i)<script>|<style|style=|\bon[a-z]+=')

    def test_clicking_relay_3_switches_it_on_the_board(self):
        self.open_page()
        status, state = self.rig.api('PUT', '/api/relays/3', {'on': False})
        self.assertEqual(status, 200)
        self.wait_page(lambda s: usable(s) and 3 not in shown_on(s), 'relay 3 off')
        since = self.rig.board.mark()
        self.switch(3).click()
        self.assertIn(3, relays_on(self.rig.wait_board_command('03+//', since)))
        self.wait_page(lambda s: 3 in shown_on(s) and not s['relays'][2]['pending'],
                       'relay 3 on and settled')

    def test_a_change_made_with_the_api_appears_within_a_second_without_reload(self):
        self.open_page()
        BROWSER.execute_script('window.notReloaded = true;')
        for on in (True, False):
            status, state = self.rig.api('PUT', '/api/relays/7', {'on': on})
            self.assertEqual(status, 200)
            self.assertEqual(7 in relays_on(int(state['state'], 16)), on)
            self.wait_page(lambda s: (7 in shown_on(s)) == on, f'relay 7 {on}', LIVE_S)
        self.assertTrue(BROWSER.execute_script('return window.notReloaded === true;'))

    def test_stopping_the_board_disables_the_switches_and_starting_it_brings_them_back(self):
        self.open_page()
        self.rig.stop_board()
        gone = self.wait_page(lambda s: all(r['disabled'] for r in s['relays']) and
                              s['connection'].startswith('Board unreachable'),
                              'every switch disabled and "Board unreachable"')
        self.assertEqual(gone['allDisabled'], [True, True])
        self.assertEqual(shown_on(gone), [], 'a switch showed a state while the board was away')
        self.rig.start_board()
        back = self.wait_page(usable, 'usable switches again')
        status, state = self.rig.api('GET', '/api/state')
        self.assertEqual(status, 200)
        self.assertEqual(shown_on(back), relays_on(int(state['state'], 16)))

    def test_keyboard_alone_reaches_and_switches_every_relay(self):
        self.open_page()
        self.rig.api('POST', '/api/all-off', {})
        self.wait_page(lambda s: shown_on(s) == [], 'every relay off')
        # From the top of a freshly loaded page, Tab alone.
        BROWSER.get(self.rig.url)
        self.wait_page(usable, 'usable switches')
        reached = []
        for _ in range(40):
            ActionChains(BROWSER).send_keys(Keys.TAB).perform()
            reached.append(BROWSER.switch_to.active_element.get_attribute('id'))
            if reached[-1] == 'switch-16':
                break
        switches = [f'switch-{n}' for n in range(1, 17)]
        self.assertEqual([i for i in reached if i.startswith('switch-')], switches)
        for key, relay, command in ((Keys.SPACE, 16, '16+//'), (Keys.ENTER, 16, '16-//')):
            since = self.rig.board.mark()
            BROWSER.switch_to.active_element.send_keys(key)
            self.rig.wait_board_command(command, since)
            self.wait_page(lambda s: (relay in shown_on(s)) == command.endswith('+//'),
                           f'relay {relay} after {command}')


if __name__ == '__main__':
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    HUB, BOARD = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
