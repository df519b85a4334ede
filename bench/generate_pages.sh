#!/usr/bin/env bash
# Prints SQL that fills the page tables with COUNT generated pages (100,000 unless given),
# each with its one revision, as the program would have saved them one after another:
# numbered 1 to COUNT in publication order, a second apart, by 50 writers in 5
# categories, with a Markdown body of about 1.5 KB. The tables must be empty.
#
#   bash bench/generate_pages.sh 100000 | mariadb quillnest
#   bash bench/generate_pages.sh 100000 1000 | mariadb quillnest
#
# With TAGS (the second argument, 0 unless given) it also makes that many tags, of the
# five types in turn, named "Tag N", with the IDs 000...001 to TAGS in hexadecimal; page N
# takes tag 1 + N mod TAGS as its primary tag and two more, 1 + 7N mod TAGS and
# 1 + 13N mod TAGS (when they differ from it), so that a tag's list holds about
# 3 COUNT / TAGS pages.
# Each page's body also holds its own word "wordN", for searches that match one page.
#
# The rows are made by the server itself (MariaDB's sequence tables), in one statement
# per table, so 100,000 pages take seconds.
set -euo pipefail
count=${1:-100000}
tags=${2:-0}
[[ $count =~ ^[1-9][0-9]*$ && $tags =~ ^[0-9]+$ ]] || { echo "usage: $0 [COUNT [TAGS]]" >&2; exit 2; }

cat <<SQL
SET @start_us = (UNIX_TIMESTAMP() - $count - 60) * 1000000;
SET @body = CONCAT(
  'The lamps along the harbour wall were lit one by one, and the *ferry* came in late.\n\n',
  'She counted the crates as they came ashore: salt, rope, **letters**, and a box that ',
  'nobody claimed. The harbour master wrote it into the book with a question mark.\n\n',
  '- the salt went to the inn\n- the rope to the yard\n- the letters to the post office\n\n',
  'By midnight only the unclaimed box was left on the quay, and the rain had started. ',
  'She sat beside it and waited, because somebody had to, and because the label on its ',
  'lid, in a hand she almost knew, said [open in spring](https://example.org/spring).\n\n',
  '> Nothing that arrives by the late ferry is ever quite what it was when it left.\n\n',
  'In the morning the box was gone, and the book said only: collected. The question ',
  'mark had been rubbed out so carefully that the paper was thin there, thin enough to ',
  'see the lamplight through when she held the page up to the window.');
INSERT INTO \`page\` (id, seq, name, author, category, fictional_time, fictional_offset, published, edited,
                    primary_tag, current, body)
  SELECT LOWER(CONCAT(LPAD(HEX(@start_us * 1000 + seq * 1000000000), 16, '0'), LPAD(HEX(seq), 8, '0'))),
         seq, CONCAT('Page ', seq, ': the late ferry'), CONCAT('writer', seq % 50),
         ELT(1 + seq % 5, 'story', 'poem', 'essay', 'serial', 'drabble'),
         IF(seq % 3 = 0, CAST(seq AS SIGNED) * 86400000000 - 2208988800000000, NULL), IF(seq % 3 = 0, 60, 0),
         @start_us + CAST(seq AS SIGNED) * 1000000, @start_us + CAST(seq AS SIGNED) * 1000000,
         IF($tags > 0, LOWER(LPAD(HEX(1 + seq % GREATEST($tags, 1)), 24, '0')), NULL), 1,
         IF($tags > 0, CONCAT(@body, '\n\nword', seq), @body)
  FROM seq_1_to_$count;
INSERT INTO \`page_revision\` (page, number, author, saved, summary, restored_from, name, category,
                             fictional_time, fictional_offset, primary_tag, body)
  SELECT id, 1, author, published, '', NULL, name, category, fictional_time, fictional_offset, primary_tag, body
  FROM \`page\`;
SQL

if ((tags > 0)); then
  cat <<SQL
INSERT INTO \`tag\` (id, type, name, disabled)
  SELECT LOWER(LPAD(HEX(seq), 24, '0')), ELT(1 + seq % 5, 'Location', 'Character', 'Event', 'Organization', 'Source'),
         CONCAT('Tag ', seq), FALSE
  FROM seq_1_to_$tags;
INSERT IGNORE INTO \`page_tag\` (tag, seq, page, published)
  SELECT LOWER(LPAD(HEX(1 + (p.seq * m.k) % $tags), 24, '0')), p.seq, p.id, p.published
  FROM \`page\` p JOIN (SELECT 1 AS k UNION ALL SELECT 7 UNION ALL SELECT 13) m;
SQL
fi

cat <<SQL
INSERT INTO \`page_state\` (id, pages, version, published)
  SELECT 1, COUNT(*), 1, MAX(published) FROM \`page\`
  ON DUPLICATE KEY UPDATE pages = VALUES(pages), version = version + 1, published = VALUES(published);
SQL
