#!/usr/bin/python3
"""Renders the hub's web page, in front of the simulated board on loopback with a few relays on
and named, to FOLDER/hub.png (a desktop width) and FOLDER/hub-phone.png (a phone width).

Usage: hub-screenshot.py HUB BOARD FOLDER
Fails unless the page shows the board connected and exactly the relays the board has on.
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests'))
from webrig import (WAIT_S, Rig, emulate_width, relays_on, start_browser,  # noqa: E402
                    stop_browser)

# Relays 1, 3, 6, 9, 11 and 16 on, as in the panel's picture.
STATE = 0xa4a1
NAMES = """[relays]
1=Bench supply
2=DUT reset
3=DUT power
4=Door opener
6=Soldering fan
9=Scope
11=Light
16=Heater
[pulse]
2=300
4=2000
"""
SHOWN = """
const on = [...document.querySelectorAll('#relays .switch')]
  .filter((b) => !b.disabled && b.getAttribute('aria-pressed') === 'true')
  .map((b) => Number(b.id.split('-')[1]));
return document.getElementById('connection').textContent.startsWith('Connected to') ? on : null;
"""


def render(browser, url, width, path):
    """Loads the page at `width`, waits for the board's state, and saves all of it as a PNG."""
    emulate_width(browser, width, 800)
    browser.get(url)
    deadline = time.monotonic() + WAIT_S
    while browser.execute_script(SHOWN) != relays_on(STATE):
        if time.monotonic() > deadline:
            sys.exit(f'hub-screenshot: the page never showed relays {relays_on(STATE)} on')
        time.sleep(0.05)
    height = browser.execute_script(
        'return Math.ceil(document.querySelector("main").getBoundingClientRect().bottom) + 12;')
    emulate_width(browser, width, height)
    if not browser.save_screenshot(path):
        sys.exit(f'hub-screenshot: cannot write {path}')
    print(f'hub-screenshot: wrote {path}')


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    hub, board, folder = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix='kestrova-screenshot-') as scratch:
        names = os.path.join(scratch, 'names.ini')
        with open(names, 'w', encoding='utf-8') as file:
            file.write(NAMES)
        rig = Rig(hub, board, ('--state', f'{STATE:04x}'), ('--names', names))
        browser, profile = None, None
        try:
            browser, profile = start_browser()
            render(browser, rig.url, 1024, os.path.join(folder, 'hub.png'))
            render(browser, rig.url, 360, os.path.join(folder, 'hub-phone.png'))
        finally:
            stop_browser(browser, profile)
            rig.stop()


if __name__ == '__main__':
    main()
