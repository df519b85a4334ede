#!/usr/bin/python3
"""Writes, reads and edits a page of a running site in headless Chromium, as a member would.

usage: pages_flow.py BASE_URL USER PASSWORD SCREENSHOT_DIR

From BASE_URL's front page it signs in, follows "Write a page", fills the form with a
name and a body full of markup that must not run (a script element, an image whose error
handler alerts, javascript: and data: links, raw HTML), saves it and waits for the page.
On the way it waits for the form's preview of the text. It checks that the page (and the
preview) holds no script, handler or such link, that no dialog opened,
that the console holds no error, and that every request the browser made went to the
site's own host. It finds the page on the front page, edits it, and finds both revisions
in its history. At a 390 px wide window it checks that the page, the edit form, the
history and the front page do not scroll sideways. Screenshots into SCREENSHOT_DIR:
page-desktop.png, page-phone.png, edit-phone.png, history-phone.png, front-phone.png.

Exit status 0 when every step held; 1 with a message naming the failed step otherwise.
"""
import json
import os
import sys
from urllib.parse import urlparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import (DESKTOP, PHONE, FlowFailure, check_no_sideways_scroll, flow_arguments,  # noqa: E402
                             run_flow, screenshot, set_viewport, wait_for)
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as ec  # noqa: E402

TOTAL_SECONDS = 180

NAME = 'The <b>harbour</b> "at night" & <script>alert("name")</script>'
LONG_WORD = "Supercalifragilisticexpialidocious" * 4
BODY = "\n".join([
    "The *ferry* came in **late**.",
    "",
    "<script>alert('script element')</script>",
    "",
    "<img src=x onerror=\"alert('onerror')\">",
    "",
    "[a javascript link](javascript:alert('link'))",
    "",
    "[a data link](data:text/html,<script>alert('data')</script>)",
    "",
    "<a href=\"vbscript:msgbox(1)\">raw vbscript link</a>",
    "",
    "A word too long for a phone: " + LONG_WORD,
    "",
    "| crate | where it went | when | who took it | what was in it |",
    "|---|---|---|---|---|",
    "| salt | the inn | at dawn | the innkeeper's daughter | salt, and a letter nobody read |",
])
EDITED = "The ferry came in on time, for once."


def check_nothing_ran(driver, site_host):
    """No dialog is open, the console has no error, and every request went to the site."""
    if ec.alert_is_present()(driver):
        raise FlowFailure(f"a dialog opened: {driver.switch_to.alert.text!r}")
    # A site without a favicon answers the browser's own request for one with 404.
    errors = [e["message"] for e in driver.get_log("browser")
              if e.get("level") == "SEVERE" and "/favicon.ico" not in e["message"]]
    if errors:
        raise FlowFailure(f"the console holds errors: {errors[:3]}")
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") != "Network.requestWillBeSent":
            continue
        url = message["params"]["request"]["url"]
        document = message["params"].get("documentURL", "")
        # The browser's own pages (its new tab page) load what they like.
        if urlparse(document).scheme in ("chrome", "chrome-untrusted", "about", "devtools"):
            continue
        parsed = urlparse(url)
        if parsed.scheme in ("http", "https", "ws", "wss") and parsed.hostname != site_host:
            raise FlowFailure(f"the browser sent a request to another host: {url} (from {document})")
        if parsed.scheme in ("data", "javascript", "vbscript", "blob", "file", "ftp"):
            raise FlowFailure(f"the browser followed an address it must not: {url[:120]} (from {document})")


def check_body_inert(driver, element_id="page-body"):
    found = driver.execute_script("""
        const body = document.getElementById(arguments[0]);
        const out = [];
        if (!body) return ['no #' + arguments[0]];
        for (const e of body.querySelectorAll('*')) {
          const tag = e.tagName.toLowerCase();
          if (['script', 'iframe', 'object', 'embed', 'img', 'style', 'form'].includes(tag)) out.push(tag);
          for (const a of e.attributes) {
            if (a.name.startsWith('on')) out.push(tag + ' ' + a.name);
            if (['href', 'src', 'action'].includes(a.name) && !/^(https?:|mailto:|#|\\/)/i.test(a.value)) {
              out.push(tag + ' ' + a.name + '=' + a.value.slice(0, 40));
            }
          }
        }
        return out;""", element_id)
    if found:
        raise FlowFailure(f"#{element_id} holds what must not be there: {found}")


def run(driver, base, user, password, shots):
    site_host = urlparse(base).hostname
    step = "sign in"
    try:
        driver.get(base + "/")
        wait_for(driver, ec.element_to_be_clickable((By.ID, "signin-link")), 'the "Sign in" link').click()
        wait_for(driver, ec.visibility_of_element_located((By.ID, "signin-form")), "the sign-in form")
        driver.find_element(By.ID, "signin-username").send_keys(user)
        driver.find_element(By.ID, "signin-password").send_keys(password)
        driver.find_element(By.ID, "signin-submit").click()
        write = wait_for(driver, ec.element_to_be_clickable((By.ID, "write-link")),
                         'the "Write a page" link once signed in')

        step = "write a page"
        write.click()
        wait_for(driver, ec.visibility_of_element_located((By.ID, "page-form")), "the page form")
        set_viewport(driver, *PHONE)
        check_no_sideways_scroll(driver, "the empty page form")
        set_viewport(driver, *DESKTOP)
        driver.find_element(By.ID, "page-name-input").send_keys(NAME)
        driver.find_element(By.ID, "page-category").send_keys("story")
        driver.find_element(By.ID, "page-body-input").send_keys(BODY)
        driver.find_element(By.ID, "page-summary").send_keys("first draft")
        wait_for(driver, lambda d: "late" in d.find_element(By.ID, "page-preview").text, "the preview of the text")
        check_body_inert(driver, "page-preview")
        driver.find_element(By.ID, "page-save").click()
        wait_for(driver, lambda d: d.find_elements(By.ID, "page-view") or d.find_elements(By.ID, "form-error"),
                 "the saved page")
        refusal = driver.find_elements(By.ID, "form-error")
        if refusal:
            raise FlowFailure(f"the site refused the page: {refusal[0].text!r}")
        shown_name = driver.find_element(By.ID, "page-name").text
        if shown_name != NAME:
            raise FlowFailure(f"the page's name reads {shown_name!r}, not {NAME!r}")
        body_text = driver.find_element(By.ID, "page-body").text
        if "late" not in body_text or "alert(" in body_text:
            raise FlowFailure(f"the body is not the one written: {body_text[:300]!r}")
        page_url = driver.current_url

        step = "the hostile page is inert"
        check_body_inert(driver)
        for link in driver.find_elements(By.CSS_SELECTOR, "#page-body a"):
            link.click()  # a javascript: or data: link would run or navigate here
        check_nothing_ran(driver, site_host)
        if driver.current_url != page_url and not driver.current_url.startswith(base):
            raise FlowFailure(f"a link of the body led to {driver.current_url}")
        driver.get(page_url)
        wait_for(driver, ec.presence_of_element_located((By.ID, "page-view")), "the page again")
        screenshot(driver, shots, "page-desktop.png")

        step = "the page at phone width"
        set_viewport(driver, *PHONE)
        check_no_sideways_scroll(driver, "the page")
        screenshot(driver, shots, "page-phone.png")
        set_viewport(driver, *DESKTOP)

        step = "see it on the front page"
        driver.get(base + "/")
        link = wait_for(driver, ec.element_to_be_clickable((By.CSS_SELECTOR, "article.page h3 a")),
                        "the page's link on the front page")
        if link.text != NAME:
            raise FlowFailure(f"the front page's first page is {link.text!r}, not {NAME!r}")
        set_viewport(driver, *PHONE)
        check_no_sideways_scroll(driver, "the front page with a page")
        screenshot(driver, shots, "front-phone.png")
        set_viewport(driver, *DESKTOP)

        step = "edit it"
        link.click()
        wait_for(driver, ec.element_to_be_clickable((By.ID, "edit-link")), "the page's Edit link").click()
        wait_for(driver, ec.visibility_of_element_located((By.ID, "page-form")), "the edit form")
        text = driver.find_element(By.ID, "page-body-input")
        if "<script>alert('script element')</script>" not in text.get_attribute("value"):
            raise FlowFailure("the edit form does not hold the page's text")
        set_viewport(driver, *PHONE)
        check_no_sideways_scroll(driver, "the edit form")
        screenshot(driver, shots, "edit-phone.png")
        set_viewport(driver, *DESKTOP)
        text.clear()
        text.send_keys(EDITED)
        driver.find_element(By.ID, "page-summary").send_keys("on time")
        driver.find_element(By.ID, "page-save").click()
        wait_for(driver, lambda d: EDITED in d.find_element(By.ID, "page-body").text
                 if d.find_elements(By.ID, "page-body") else d.find_elements(By.ID, "form-error"),
                 "the edited page")
        refusal = driver.find_elements(By.ID, "form-error")
        if refusal:
            raise FlowFailure(f"the site refused the edit: {refusal[0].text!r}")

        step = "see the history"
        driver.find_element(By.ID, "history-link").click()
        wait_for(driver, ec.presence_of_element_located((By.ID, "history")), "the history")
        revisions = driver.find_elements(By.CSS_SELECTOR, "li.revision")
        if len(revisions) != 2:
            raise FlowFailure(f"the history lists {len(revisions)} revisions, not 2")
        if "on time" not in revisions[0].text or "first draft" not in revisions[1].text:
            raise FlowFailure(f"the history does not show the summaries: {[r.text for r in revisions]}")
        set_viewport(driver, *PHONE)
        check_no_sideways_scroll(driver, "the history")
        screenshot(driver, shots, "history-phone.png")
        check_nothing_ran(driver, site_host)
    except FlowFailure as e:
        raise FlowFailure(f"{step}: {e}")
    except WebDriverException as e:
        raise FlowFailure(f"{step}: {e.msg or e}")


def main():
    parser = flow_arguments(__doc__)
    args = parser.parse_args()
    return run_flow("pages_flow", TOTAL_SECONDS, args.screenshot_dir,
                    lambda driver: run(driver, args.base_url.rstrip("/"), args.user, args.password,
                                       args.screenshot_dir),
                    logs=True)


if __name__ == "__main__":
    sys.exit(main())
