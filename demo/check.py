"""Opens the demo page in headless Chromium (Debian's chromium and
chromium-driver through python3-selenium), waits until the page has run its
steps, prints each step's result and saves a screenshot.
Usage: check.py <page URL> <screenshot path> [<dialog answerer> ...]
With a dialog answerer (a program and its arguments) the page runs the step
that asks for the PIN in the PIN dialog; the answerer runs alongside the
page and must answer that dialog. Exit 1 when a step failed."""
import os
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait


def run_page(url, shot):
    # Chromium's sockets (its profile's and the driver's) live in its
    # temporary directory, whose path a long TMPDIR makes too long for a
    # socket address: a short one of its own (0700), removed at the end.
    with tempfile.TemporaryDirectory(prefix="ko-chromium-", dir="/tmp",
                                     ignore_cleanup_errors=True) as scratch:
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1200,800",
                    "--user-data-dir=" + os.path.join(scratch, "profile")):
            options.add_argument(arg)
        service = Service("/usr/bin/chromedriver", env=dict(os.environ, TMPDIR=scratch))
        driver = webdriver.Chrome(service=service, options=options)
        try:
            driver.get(url)
            WebDriverWait(driver, 300).until(
                lambda d: d.execute_script("return window.demoDone === true"))
            results = driver.execute_script("return window.demoResults")
            # The whole table, not only the first screen of it.
            height = driver.execute_script("return document.body.scrollHeight")
            driver.set_window_size(1200, max(800, height + 40))
            driver.save_screenshot(shot)
        finally:
            driver.quit()
    return results


def main():
    url, shot, answerer = sys.argv[1], sys.argv[2], sys.argv[3:]
    helper = None
    if answerer:
        url += "?pin-dialog"
        # Its standard input closes when this check ends, which ends its wait.
        helper = subprocess.Popen(answerer, stdin=subprocess.PIPE)
    try:
        results = run_page(url, shot)
    finally:
        if helper:
            helper.stdin.close()
    if helper:
        helper.wait()
        results.append({"name": "The PIN dialog was answered on the display",
                        "status": "pass" if helper.returncode == 0 else "fail", "detail": ""})
    failed = 0
    for r in results:
        print(f"  {r['status'].upper():5} {r['name']}" + (f": {r['detail']}" if r["detail"] else ""))
        failed += r["status"] == "fail"
    print(f"screenshot: {shot}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
