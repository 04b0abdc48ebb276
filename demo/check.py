"""Opens the demo page in headless Chromium (Debian's chromium and
chromium-driver through python3-selenium), waits until the page has run its
steps, prints each step's result and saves a screenshot.
Usage: check.py <page URL> <screenshot path>; exit 1 when a step failed."""
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait


def main():
    url, shot = sys.argv[1], sys.argv[2]
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1200,800"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(url)
        WebDriverWait(driver, 120).until(lambda d: d.execute_script("return window.demoDone === true"))
        results = driver.execute_script("return window.demoResults")
        driver.save_screenshot(shot)
    finally:
        driver.quit()
    failed = 0
    for r in results:
        print(f"  {r['status'].upper():5} {r['name']}" + (f": {r['detail']}" if r["detail"] else ""))
        failed += r["status"] == "fail"
    print(f"screenshot: {shot}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
