#!/usr/bin/python3
"""Writes alerts_test.yml: promtool's unit tests of the packaged alerting rules.

Each machine below is a story of real passes on a 10-25 minute timeline (the
timer's period), told as the metrics file the agent leaves after each pass
and scraped once a minute, with scrape gaps and exporter restarts. What each
alert should do is written per machine in terms of its passes: "fires from
the end of the third failing pass on". The test then checks every alert of
every machine at many evaluation times, a few minutes clear of each expected
change, so both early and late alerts fail it.

  make_alerts_test.py          rewrite alerts_test.yml beside this file
  make_alerts_test.py --check  exit 1 when alerts_test.yml is not what it writes
"""

import math
import os
import sys

HOURS = 27
MINUTES = HOURS * 60
# Periods between pass ends, in minutes: the timer's 10 to 25.
PERIODS = [17, 12, 24, 15, 20, 11, 25, 18, 14, 22, 16, 10, 19, 23, 13]
REASONS = ["ok", "backend_unreachable", "report_not_accepted", "agent_conf_failed", "pass_limit", "unfinished",
           "aborted", "failed"]
MODULES = ["startup", "hello-world"]
NO_TABLES = "dmidecode finds no system information"
# No check this close (minutes) to an expected change: a scrape or an
# evaluation either side of it is fine.
MARGIN = 3
ALERTS = ["TovakAgentNoRecentPass", "TovakAgentNoSuccessfulPass", "TovakAgentPassesFailingOften",
          "TovakAgentModuleFailing", "TovakAgentCertificateExpiring", "TovakAgentCertificateExpired",
          "TovakAgentCertificateRenewalFailing", "TovakAgentUpdateCheckFailing", "TovakAgentRolledBack",
          "TovakAgentUpdateNotInstalled", "TovakAgentUpdateRefused", "TovakAgentReleaseChannelBehind",
          "TovakAgentNotEnrolled", "TovakAgentClockSkew",
          "TovakAgentInventoryNotCollected", "TovakAgentMetricsUnreadable", "TovakAgentMetricsMissing"]
# The package's marker: its postinst writes it, removal deletes it.
MARKER = "tovakagent_package_installed"


def humanize_duration(seconds):
    """Prometheus's humanizeDuration, for whole seconds of one second or more."""
    seconds = int(seconds)
    d, h, m, s = seconds // 86400, seconds // 3600 % 24, seconds // 60 % 60, seconds % 60
    if d:
        return "%dd %dh %dm %ds" % (d, h, m, s)
    if h:
        return "%dh %dm %ds" % (h, m, s)
    if m:
        return "%dm %ds" % (m, s)
    return "%ds" % s


class Pass:
    """What one pass did, as the agent's summary sees it."""

    def __init__(self, reason="ok", failed_modules=(), enabled=True, renewal_failed=False, update_failed=False,
                 reached_modules=True, no_tables=False, refused=False, behind=False):
        self.reason = reason
        self.failed_modules = set(failed_modules)
        self.enabled = enabled
        self.renewal_failed = renewal_failed
        self.update_failed = update_failed
        self.reached_modules = reached_modules
        self.no_tables = no_tables
        # The channel's program refused here; the channel behind the machine
        # (its release is then refused too, as not newer).
        self.refused = refused or behind
        self.behind = behind


class Machine:
    """A machine's passes, its metrics file after each and the scrapes of it."""

    def __init__(self, instance, story, clock=0, passes_until=MINUTES, gaps=(), not_after=10**9,
                 pending_from=None, pending_refused=False, rollback_at=None, file_gone_at=None, unreadable=False, first=5,
                 package=True, installed_at=0, removed_at=None):
        self.instance = instance
        self.machine_id = "m-" + instance
        self.story = story  # pass index -> Pass
        self.clock = clock  # seconds this machine's clock is ahead
        self.gaps = gaps  # (from, to) minutes without a scrape
        self.not_after = not_after
        self.pending_from = pending_from
        self.pending_refused = pending_refused  # the installer refused the waiting program
        self.rollback_at = rollback_at
        self.file_gone_at = file_gone_at
        self.unreadable = unreadable
        self.package = package  # the marker is served from installed_at until removed_at
        self.installed_at = installed_at
        self.removed_at = removed_at
        self.ends = []  # minutes at which passes end
        t, i = first, 0
        while t <= passes_until:
            self.ends.append(t)
            t += PERIODS[i % len(PERIODS)]
            i += 1
        self.files = self._files()

    def pass_end(self, k):
        """The minute the k-th pass (from 0) ends."""
        return self.ends[k]

    def passes(self):
        return [self.story(k) for k in range(len(self.ends))]

    def _files(self):
        """minute -> {series: value} for each minute a pass ended (the file from then on)."""
        files = {}
        counts = {r: 0 for r in REASONS}
        failed_row = 0
        last_success = 0
        modules = {m: [0, 0] for m in MODULES}  # failures, in a row
        renewal_since = update_since = enrolment_since = refused_since = behind_since = 0
        for k, minute in enumerate(self.ends):
            p = self.story(k)
            now = minute * 60 + self.clock
            counts[p.reason] += 1
            failed_row = 0 if p.reason == "ok" else failed_row + 1
            if p.reason == "ok":
                last_success = now
            if p.reached_modules:
                for m in MODULES:
                    if m in p.failed_modules:
                        modules[m][0] += 1
                        modules[m][1] += 1
                    else:
                        modules[m][1] = 0
            if p.enabled:
                renewal_since = (renewal_since or now) if p.renewal_failed else 0
            update_since = (update_since or now) if p.update_failed else 0
            enrolment_since = 0 if p.enabled else (enrolment_since or now)
            refused_since = (refused_since or now) if p.refused else 0
            behind_since = (behind_since or now) if p.behind else 0
            f = {
                "tovakagent_last_pass_end_timestamp_seconds": now,
                "tovakagent_last_successful_pass_timestamp_seconds": last_success,
                "tovakagent_machine_enabled": int(p.enabled),
                "tovakagent_consecutive_failed_passes": failed_row,
                "tovakagent_certificate_renewal_failing_since_timestamp_seconds": renewal_since,
                "tovakagent_update_check_failing_since_timestamp_seconds": update_since,
                "tovakagent_enrolment_waiting_since_timestamp_seconds": enrolment_since,
                "tovakagent_update_refused": int(p.refused),
                "tovakagent_update_refused_since_timestamp_seconds": refused_since,
                "tovakagent_release_channel_behind": int(p.behind),
                "tovakagent_release_channel_behind_since_timestamp_seconds": behind_since,
                "tovakagent_certificate_not_after_timestamp_seconds": self.not_after,
                'tovakagent_machine_info{machine_id="%s"}' % self.machine_id: 1,
                'tovakagent_build_info{version="1.16.0",channel="beta"}': 1,
            }
            if p.reason != "backend_unreachable":
                f["tovakagent_clock_offset_seconds"] = self.clock
            for r in REASONS:
                outcome = "success" if r == "ok" else "failure"
                f['tovakagent_passes_total{outcome="%s",reason="%s"}' % (outcome, r)] = counts[r]
            for m in MODULES:
                labels = '{module="%s",type="I"}' % m
                f["tovakagent_module_failed" + labels] = int(m in p.failed_modules)
                f["tovakagent_module_failures_total" + labels] = modules[m][0]
                f["tovakagent_module_consecutive_failures" + labels] = modules[m][1]
            if p.no_tables:
                f['tovakagent_inventory_condition{cause="%s"}' % NO_TABLES] = 1
            files[minute] = f
        return files

    def sample(self, minute):
        """The series a scrape at this minute gets: None for a missed scrape."""
        if any(a <= minute < b for a, b in self.gaps):
            return None
        out = {"node_textfile_scrape_error": 0}
        removed = self.removed_at is not None and minute >= self.removed_at
        if self.package and minute >= self.installed_at and not removed:
            out[MARKER] = 1
        gone = removed or (self.file_gone_at is not None and minute >= self.file_gone_at)
        if gone:
            out["node_textfile_scrape_error"] = int(self.unreadable)
            return out
        written = [m for m in self.files if m <= minute]
        if not written:
            return out
        out.update(self.files[max(written)])
        t = minute * 60 + self.clock
        pending = self.pending_from is not None and minute >= self.pending_from
        since = (self.pending_from * 60 + self.clock) if pending else 0
        out["tovakagent_update_pending"] = int(pending)
        out["tovakagent_update_pending_since_timestamp_seconds"] = since
        if pending and self.pending_refused:
            out["tovakagent_update_refused"] = 1
            out["tovakagent_update_refused_since_timestamp_seconds"] = since
        out["tovakagent_installer_rollbacks_total"] = int(self.rollback_at is not None and minute >= self.rollback_at)
        del t
        return out

    def value_at(self, series, minute):
        """The value Prometheus holds for the series at this minute (look-back 5 minutes), or None."""
        for back in range(0, 6):
            if minute - back < 0:
                break
            s = self.sample(minute - back)
            if s is not None:
                return s.get(series)
        return None


def compress(values):
    """promtool's values notation: runs of one value as 'vxN', runs of gaps as '_xN'."""
    out, i = [], 0
    while i < len(values):
        j = i
        while j + 1 < len(values) and values[j + 1] == values[i]:
            j += 1
        n = j - i
        if values[i] is None:
            out.append("_" if n == 0 else "_x%d" % (n + 1))  # _xN: N missing samples
        else:
            out.append(str(values[i]) if n == 0 else "%s+0x%d" % (values[i], n))  # v+0xN: N+1 samples
        i = j + 1
    return " ".join(out)


def series_of(m):
    names = []
    for minute in range(MINUTES + 1):
        s = m.sample(minute)
        for name in (s or {}):
            if name not in names:
                names.append(name)
    lines = []
    for name in names:
        values = []
        for minute in range(MINUTES + 1):
            s = m.sample(minute)
            values.append(None if s is None else s.get(name))
        labels = 'instance="%s"' % m.instance
        full = name[:-1] + "," + labels + "}" if name.endswith("}") else name + "{" + labels + "}"
        lines.append("      - series: '%s'\n        values: '%s'\n" % (full, compress(values)))
    return "".join(lines)


# --- the machines and what each alert should do for them -------------------

def ok(_k):
    return Pass()


def first_pass_after(minute, first=5):
    """The index of the first pass that ends at or after this minute (of a machine whose first pass ends at first)."""
    t, k = first, 0
    while t < minute:
        t += PERIODS[k % len(PERIODS)]
        k += 1
    return k


def failing_from(first, reason="report_not_accepted"):
    return lambda k: Pass(reason=reason) if k >= first else Pass()


def machines():
    ms = []
    # Healthy, with scrape gaps of 10 and 30 minutes and an exporter restart.
    ms.append(Machine("healthy", ok, gaps=[(300, 310), (540, 542), (840, 870)]))
    # A clock a day fast and one two hours slow: only the skew shows.
    ms.append(Machine("fast", ok, clock=86400))
    ms.append(Machine("slow", ok, clock=-7200, gaps=[(200, 203)]))
    # A day fast and failing every pass from its fourth on.
    ms.append(Machine("fastfailing", failing_from(3), clock=86400))
    # hello-world fails in passes 6 and 7, then alone in pass 21, whose next
    # pass comes after the longest period (25 minutes).
    ms.append(Machine("module", lambda k: Pass(failed_modules={"hello-world"} if k in (6, 7, 21) else ())))
    # Two of every three passes fail; never three in a row.
    ms.append(Machine("flapping", lambda k: Pass(reason="report_not_accepted" if k % 3 else "ok")))
    # The renewal fails from pass 3 on, the update check from pass 5 on; the passes succeed.
    ms.append(Machine("renewal", lambda k: Pass(renewal_failed=k >= 3)))
    ms.append(Machine("updatecheck", lambda k: Pass(update_failed=k >= 5), gaps=[(600, 640)]))
    # The same a day fast, and a program waiting on a machine an hour slow:
    # the day counts in the backend's time.
    ms.append(Machine("fastrenewal", lambda k: Pass(renewal_failed=k >= 3), clock=86400))
    ms.append(Machine("slowpending", ok, clock=-3600, pending_from=90))
    # Failing from pass 2 on, then the timer stops after 2 hours: the file stays, unchanged.
    ms.append(Machine("stale", failing_from(2, "agent_conf_failed"), passes_until=120))
    # The file becomes unreadable at 3 hours; another machine's agent is
    # removed then (its marker with it), a third one's file vanishes (the
    # marker stays).
    ms.append(Machine("unreadable", ok, file_gone_at=180, unreadable=True))
    ms.append(Machine("removed", ok, removed_at=180))
    ms.append(Machine("vanished", ok, file_gone_at=180))
    # Installed at 100 minutes and never provisioned: no pass ever runs.
    ms.append(Machine("unprovisioned", ok, installed_at=100, passes_until=0))
    # Installed without the package (no marker), its file vanishing: nothing can tell.
    ms.append(Machine("nopackage", ok, package=False, file_gone_at=180))
    # No firmware tables: the inventory line fails in every pass, no module does.
    ms.append(Machine("notables", lambda k: Pass(no_tables=True)))
    # Not enrolled, and its backend cannot be reached.
    ms.append(Machine("notenrolled", lambda k: Pass(reason="backend_unreachable", enabled=False, reached_modules=False)))
    # Certificates: one expiring in 10 days, one that expires at 2 hours.
    ms.append(Machine("expiring", ok, not_after=10 * 86400))
    ms.append(Machine("expired", ok, not_after=2 * 3600))
    # A program waiting from 1 hour on, with gaps; a rollback at 4 hours.
    ms.append(Machine("pending", ok, pending_from=60, gaps=[(700, 760), (1000, 1004), (1560, 1580)]))
    ms.append(Machine("rollback", ok, rollback_at=240))
    # The channel's program refused from pass 2 on, with a scrape gap once it fires.
    ms.append(Machine("refused", lambda k: Pass(refused=k >= 2), gaps=[(400, 402), (1500, 1530)]))
    # Refused from pass 1 until a fixed release comes at about 25 h 50 m.
    cleared = first_pass_after(1550)
    ms.append(Machine("refusedcleared", lambda k: Pass(refused=1 <= k < cleared)))
    # Refused for twelve hours, then again from 15 hours on: each time less than a day.
    again = first_pass_after(900)
    ms.append(Machine("refusedshort", lambda k: Pass(refused=3 <= k < 40 or k >= again)))
    # The installer refused the waiting download: the pending alert's.
    ms.append(Machine("pendingrefused", ok, pending_from=60, pending_refused=True))
    # Moved to a channel behind it at pass 4, on a machine an hour slow.
    ms.append(Machine("behind", lambda k: Pass(behind=k >= 4), clock=-3600, gaps=[(1200, 1203)]))
    # Behind for three hours, then the channel passes it; behind again from 10 hours on.
    behind_again = first_pass_after(600)
    ms.append(Machine("behindshort", lambda k: Pass(behind=2 <= k < 12 or k >= behind_again)))
    # Refused, and behind, when the timer stops after 2 hours: the stale file raises one alert.
    ms.append(Machine("stalerefused", lambda k: Pass(refused=k >= 1), passes_until=120))
    ms.append(Machine("stalebehind", lambda k: Pass(behind=k >= 1), passes_until=120))
    return ms


def expectations(m):
    """alert -> list of (from, to) minutes in which it fires, for machine m;
    and alert -> (from, to) minutes in which it may or may not."""
    e = {a: [] for a in ALERTS}
    unsure = {a: [] for a in ALERTS}
    end = m.pass_end
    forever = MINUTES + 100
    first = m.ends[0] if m.ends else None
    if m.instance in ("fast", "slow", "fastfailing", "fastrenewal", "slowpending", "behind"):
        e["TovakAgentClockSkew"].append((first, forever))
    if m.instance == "fastfailing":
        e["TovakAgentNoSuccessfulPass"].append((end(5), forever))  # the third failing pass
    if m.instance == "module":
        e["TovakAgentModuleFailing"].append((end(7), end(8)))
    if m.instance == "flapping":
        # Once six passes are counted in the window, and for as long as it goes on so.
        unsure["TovakAgentPassesFailingOften"].append((end(4), end(8)))
        e["TovakAgentPassesFailingOften"].append((end(6), forever))
    if m.instance in ("renewal", "fastrenewal"):
        e["TovakAgentCertificateRenewalFailing"].append((end(3) + 24 * 60, forever))
    if m.instance == "updatecheck":
        e["TovakAgentUpdateCheckFailing"].append((end(5) + 24 * 60, forever))
    if m.instance in ("stale", "stalerefused", "stalebehind"):
        last = m.ends[-1]
        if m.instance == "stale":
            e["TovakAgentNoSuccessfulPass"].append((end(4), last + 80))
        # 80 minutes unchanged, while the file was there an hour before.
        e["TovakAgentNoRecentPass"].append((last + 80, forever))
    if m.instance == "unreadable":
        # Once the look-back no longer holds the last samples, for a day.
        e["TovakAgentMetricsUnreadable"].append((185, 180 + 24 * 60))
    if m.instance == "vanished":
        # Once no sample of the agent's is left in the hour.
        e["TovakAgentMetricsMissing"].append((180 + 60, forever))
    if m.instance == "unprovisioned":
        # An hour after the marker appeared.
        e["TovakAgentMetricsMissing"].append((m.installed_at + 60, forever))
    if m.instance == "notables":
        e["TovakAgentInventoryNotCollected"].append((first, forever))
    if m.instance == "notenrolled":
        e["TovakAgentNoSuccessfulPass"].append((end(2), forever))
        e["TovakAgentNotEnrolled"].append((first + 6 * 60, forever))
    if m.instance == "expiring":
        e["TovakAgentCertificateExpiring"].append((first, forever))
    if m.instance == "expired":
        e["TovakAgentCertificateExpiring"].append((first, 120))
        e["TovakAgentCertificateExpired"].append((120, forever))
    if m.instance in ("pending", "slowpending", "pendingrefused"):
        e["TovakAgentUpdateNotInstalled"].append((m.pending_from + 24 * 60, forever))
    if m.instance == "rollback":
        e["TovakAgentRolledBack"].append((240, 300))
    # A day after the first pass that saw the refusal, or the channel behind.
    if m.instance == "refused":
        e["TovakAgentUpdateRefused"].append((end(2) + 24 * 60, forever))
    if m.instance == "refusedcleared":
        e["TovakAgentUpdateRefused"].append((end(1) + 24 * 60, end(first_pass_after(1550))))
    if m.instance == "behind":
        e["TovakAgentReleaseChannelBehind"].append((end(4) + 24 * 60, forever))
    return e, unsure


# --- the annotations each alert should carry -------------------------------

def annotations(alert, m, minute):
    """The labels and annotations of the alert for machine m evaluated at minute."""
    who = "%s (machine %s)" % (m.instance, m.machine_id)
    v = lambda series: m.value_at(series, minute)
    # Ages of since-times in the backend's time: the machine's clock offset taken off.
    now = minute * 60 + (v("tovakagent_clock_offset_seconds") or 0)
    labels = {"severity": "warning", "instance": m.instance, "machine_id": m.machine_id}
    if alert == "TovakAgentNoRecentPass":
        return labels, {
            "summary": "No agent pass on %s for over an hour" % who,
            "description": "Prometheus has seen no new pass end for 80 minutes, while the metrics file is still "
                           "served. Check tovak-agent-updater.timer (systemctl list-timers) and the service's "
                           "journal; the machine's alerts on failing passes and modules and on a refused or behind "
                           "release are held back until passes resume."}
    if alert == "TovakAgentNoSuccessfulPass":
        return labels, {
            "summary": "%d agent passes in a row failed on %s" % (v("tovakagent_consecutive_failed_passes"), who),
            "description": "tovakagent_passes_total says why each failed (reason label); outcome, exit_status, "
                           "ended, report.core_code and report.core_error in /opt/tovakagent/etc/last_pass.json say "
                           "how the last one ended; read its execution_uuid's lines in the agent log."}
    if alert == "TovakAgentPassesFailingOften":
        return labels, {
            "summary": "Agent passes on %s fail often" % who,
            "description": "Half or more of the passes of the last six hours failed, though never three in a row. The "
                           "reason label of tovakagent_passes_total says why; a backend that answers only now and "
                           "then is the usual cause."}
    if alert == "TovakAgentModuleFailing":
        labels.update(module="hello-world", type="I")
        n = v('tovakagent_module_consecutive_failures{module="hello-world",type="I"}')
        return labels, {
            "summary": "Module hello-world failed on %s" % who,
            "description": "The hello-world line (type I) failed in %d passes in a row; its exit code and error are "
                           "in report.lines of /opt/tovakagent/etc/last_pass.json; the manual lists each module's "
                           "exit codes." % n}
    if alert == "TovakAgentCertificateExpiring":
        labels["severity"] = "critical"
        return labels, {
            "summary": "Machine certificate of %s expires within 14 days" % who,
            "description": "It expires in %s; an expired certificate disables the machine. The agent renews it at "
                           "half its validity: TovakAgentCertificateRenewalFailing and certificate_renewal in "
                           "/opt/tovakagent/etc/last_pass.json say why it has not."
                           % humanize_duration(m.not_after - minute * 60)}
    if alert == "TovakAgentCertificateExpired":
        labels["severity"] = "critical"
        return labels, {
            "summary": "Machine certificate of %s has expired" % who,
            "description": "It expired %s ago and the machine has disabled itself. Activate the machine again on "
                           "the backend; it then fetches a new certificate." % humanize_duration(minute * 60 - m.not_after)}
    if alert == "TovakAgentCertificateRenewalFailing":
        since = v("tovakagent_certificate_renewal_failing_since_timestamp_seconds")
        return labels, {
            "summary": "Certificate renewal has failed for over a day on %s" % who,
            "description": "Every renewal for %s failed (core code 5 in the reports); certificate_renewal.error in "
                           "/opt/tovakagent/etc/last_pass.json and \"Error while renewing certificates\" in the agent "
                           "log say why. The certificate still works until it expires." % humanize_duration(now - since)}
    if alert == "TovakAgentUpdateCheckFailing":
        since = v("tovakagent_update_check_failing_since_timestamp_seconds")
        return labels, {
            "summary": "The update check has failed for over a day on %s" % who,
            "description": "Every update check for %s failed (core code 4 in the reports): the machine gets no new "
                           "agent program. update_check.error in /opt/tovakagent/etc/last_pass.json and \"Error "
                           "updating self\" in the agent log say why." % humanize_duration(now - since)}
    if alert == "TovakAgentRolledBack":
        return labels, {
            "summary": "The update installer rolled back the agent program on %s" % who,
            "description": "A newly installed program failed its first pass and was taken back; installer.rollback "
                           "in /opt/tovakagent/etc/last_pass.json names both programs and why. That release will not "
                           "be installed there again: publish a fixed one."}
    if alert == "TovakAgentUpdateNotInstalled":
        since = v("tovakagent_update_pending_since_timestamp_seconds")
        return labels, {
            "summary": "A downloaded agent program has waited over a day on %s" % who,
            "description": "It has waited %s. update.refused in /opt/tovakagent/etc/last_pass.json says why the "
                           "installer refused it (tovakagent_update_refused is then 1); otherwise check the "
                           "tovakagent-update-install lines in the service's journal." % humanize_duration(now - since)}
    if alert == "TovakAgentUpdateRefused":
        since = v("tovakagent_update_refused_since_timestamp_seconds")
        return labels, {
            "summary": "The channel's agent program has been refused for over a day on %s" % who,
            "description": "It has been refused for %s and is not downloaded again while the channel publishes it, "
                           "so the machine gets no new program. update.refused in /opt/tovakagent/etc/last_pass.json "
                           "(tovakagent-updater -status) says why; the agent's \"Not downloading the published "
                           "program\" warning and the tovakagent-update-install lines in the service's journal tell "
                           "more. Publish a fixed release with a higher number, or sign the statement again when only "
                           "it was wrong." % humanize_duration(now - since)}
    if alert == "TovakAgentReleaseChannelBehind":
        labels["severity"] = "info"
        since = v("tovakagent_release_channel_behind_since_timestamp_seconds")
        return labels, {
            "summary": "The update channel of %s has been behind its release for over a day" % who,
            "description": "For %s the channel's current release has not been newer than the machine's "
                           "(tovakagent_release_channel against tovakagent_release; release.* in "
                           "/opt/tovakagent/etc/last_pass.json), so it installs nothing until the channel passes it. "
                           "Expected after moving the machine to a slower channel or putting a release back; "
                           "otherwise a wrong release number was published: publish the channel's next release above "
                           "the machine's." % humanize_duration(now - since)}
    if alert == "TovakAgentNotEnrolled":
        since = v("tovakagent_enrolment_waiting_since_timestamp_seconds")
        return labels, {
            "summary": "%s has not been enabled by the backend for 6 hours" % who,
            "description": "The agent has run for %s without the backend activating this machine; find machine %s "
                           "on the backend and activate it, or remove the agent. TovakAgentNoSuccessfulPass fires "
                           "too when the backend cannot be reached at all." % (humanize_duration(now - since),
                                                                              m.machine_id)}
    if alert == "TovakAgentClockSkew":
        return labels, {
            "summary": "The clock of %s is off by %s" % (who, humanize_duration(abs(m.clock))),
            "description": "Measured against the backend's clock (tovakagent_clock_offset_seconds: positive ahead, "
                           "negative behind; clock.offset_seconds in /opt/tovakagent/etc/last_pass.json). Check the "
                           "machine's time synchronisation (timedatectl)."}
    if alert == "TovakAgentInventoryNotCollected":
        labels.update(severity="info", cause=NO_TABLES)
        return labels, {
            "summary": "No inventory can be collected on %s: %s" % (who, NO_TABLES),
            "description": "The host has no firmware tables (a container or a virtual machine without SMBIOS), so "
                           "the agent sends no inventory; its \"startup\" line fails in every report but does not "
                           "count as a failing module. Nothing to do unless the backend needs the inventory."}
    if alert == "TovakAgentMetricsUnreadable":
        return labels, {
            "summary": "The node exporter on %s cannot read the agent's metrics" % who,
            "description": "tovakagent.prom is unreadable or unparsable (the exporter's log says which file and why), "
                           "so every other agent alert of this machine is blind. The agent writes it with mode 0644 "
                           "at the end of each pass; check the textfile directory's permissions and the file's "
                           "content."}
    if alert == "TovakAgentMetricsMissing":
        del labels["machine_id"]
        return labels, {
            "summary": "The agent's metrics are missing on %s, where the package is installed" % m.instance,
            "description": "The node exporter has served no tovakagent.prom for an hour (no machine id is known "
                           "without it), so every other agent alert of this machine is blind. A machine never "
                           "provisioned runs no pass (the service waits for /opt/tovakagent/etc/.machine_state): "
                           "provision it, or remove the package. Otherwise check tovak-agent-updater.timer "
                           "(systemctl list-timers), the service's journal and the textfile directory: the agent "
                           "writes the file at the end of each pass."}
    raise ValueError(alert)


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def alert_tests(ms):
    plans = {m.instance: expectations(m)[0] for m in ms}
    unsure = {m.instance: expectations(m)[1] for m in ms}

    def served(m, minute):
        # A scrape gap longer than the look-back takes every series away for its length.
        return m.value_at('tovakagent_machine_info{machine_id="%s"}' % m.machine_id, minute) is not None

    def fires(m, alert, minute):
        if not any(a <= minute < b for a, b in plans[m.instance][alert]):
            return False
        return alert in ("TovakAgentMetricsUnreadable", "TovakAgentMetricsMissing") or served(m, minute)

    out = []
    for alert in ALERTS:
        edges = [t for p in plans.values() for a, b in p[alert] for t in (a, b)]
        edges += [t for m in ms for a, b in m.gaps for t in (a + 5, b)]
        times = sorted(set(list(range(10, MINUTES, 45)) + [t + d for t in edges for d in (-MARGIN - 1, MARGIN + 1)]))
        for minute in times:
            if minute <= 0 or minute > MINUTES or any(abs(minute - t) <= MARGIN for t in edges):
                continue
            if any(a <= minute < b for u in unsure.values() for a, b in u[alert]):
                continue
            firing = [m for m in ms if fires(m, alert, minute)]
            out.append("      - eval_time: %dm\n        alertname: %s\n" % (minute, alert))
            if not firing:
                out.append("        exp_alerts: []\n")
                continue
            out.append("        exp_alerts:\n")
            for m in firing:
                labels, notes = annotations(alert, m, minute)
                out.append("          - exp_labels: {%s}\n" % ", ".join("%s: %s" % (k, quote(str(v)))
                                                                   for k, v in labels.items()))
                out.append("            exp_annotations:\n")
                for k, v in notes.items():
                    out.append("              %s: %s\n" % (k, quote(v)))
    return "".join(out)


def render():
    ms = machines()
    head = ("# Generated by make_alerts_test.py from its machines' stories; edit that, then run it.\n"
            "rule_files:\n  - ../../packaging/prometheus/tovakagent-alerts.yml\n\n"
            "evaluation_interval: 1m\n\ntests:\n  - interval: 1m\n    input_series:\n")
    return head + "".join(series_of(m) for m in ms) + "    alert_rule_test:\n" + alert_tests(ms)


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "alerts_test.yml")
    text = render()
    if sys.argv[1:] == ["--check"]:
        with open(path) as f:
            if f.read() != text:
                print("alerts_test.yml is not what make_alerts_test.py writes: run it")
                return 1
        return 0
    with open(path, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
