-- Tables of the Quillnest database. The server creates no tables; apply this file with
-- the mariadb client before the first start (scripts/run.sh does) and in tests.

-- Tags that label the archive's pages. `id` holds 24 lower-case hexadecimal digits;
-- names are 1 to 64 bytes, which VARCHAR(64) (counted in characters) always holds. IDs
-- and names compare without regard to case.
CREATE TABLE IF NOT EXISTS `tag` (
  `id` VARCHAR(24) NOT NULL,
  `type` VARCHAR(32) NOT NULL,
  `name` VARCHAR(64) NOT NULL,
  `disabled` BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Everyone who ever signed in through the wiki, with a local role. `id` is the wiki user
-- name as the wiki spells it. It is compared byte for byte (utf8mb4_bin): under a case- and
-- accent-insensitive collation the wiki's distinct accounts "Bob" and "BOB" or "José" and
-- "Jose" would share one row, and so one local identity. utf8mb4, since a wiki name may
-- hold characters beyond the Basic Multilingual Plane, which utf8 (utf8mb3) refuses.
CREATE TABLE IF NOT EXISTS `user` (
  `id` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `role` VARCHAR(64) NOT NULL DEFAULT 'member',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Sessions, when the configuration keeps them in the database ("sessions": {"store": "db"}).
-- `digest` is the SHA-256 digest of the session ID in hexadecimal; the ID itself (the
-- cookie's value) is stored nowhere, so a copy of this table signs nobody in. `user` is the
-- full user ID ("wiki:" and the `user` table's id); `time` the last refresh, in
-- microseconds since 1970 (UTC). Rows older than the 72-hour lifetime are deleted by the
-- server in the background.
CREATE TABLE IF NOT EXISTS `session` (
  `digest` CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `user` VARCHAR(320) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `time` BIGINT NOT NULL,
  PRIMARY KEY (`digest`),
  KEY `session_time` (`time`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The archive's pages, one row each, with the current revision's fields and body
-- (Markdown) so that showing a page takes one read. `id` is an identifier of 24
-- lower-case hexadecimal digits. `seq` numbers the pages in the order of publication,
-- 1, 2, 3, ... without gaps (a page is never deleted), so that a page of the front
-- page's list is a range of it. Times are microseconds since 1970 (UTC): `published`
-- (later pages always later, also across instances whose clocks disagree) and `edited`
-- (the current revision's save). The fictional date is `fictional_time` (NULL for an
-- undated page) in the zone `fictional_offset`, minutes east of UTC. `author` is the
-- writer's `user` id; `current` the number of the current revision in `page_revision`.
CREATE TABLE IF NOT EXISTS `page` (
  `id` CHAR(24) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `seq` BIGINT NOT NULL,
  `name` VARCHAR(200) NOT NULL,
  `author` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  `category` VARCHAR(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `fictional_time` BIGINT NULL,
  `fictional_offset` SMALLINT NOT NULL DEFAULT 0,
  `published` BIGINT NOT NULL,
  `edited` BIGINT NOT NULL,
  `primary_tag` VARCHAR(24) CHARACTER SET utf8 COLLATE utf8_general_ci NULL,
  `current` INT NOT NULL,
  `body` MEDIUMTEXT NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `page_seq` (`seq`),
  KEY `page_category` (`category`, `seq`),
  KEY `page_author` (`author`, `seq`),
  FULLTEXT KEY `page_text` (`name`, `body`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Every save of a page, numbered 1, 2, 3, ... per page; never changed once written.
-- `author` saved it at `saved` (microseconds since 1970, UTC) with the one-line
-- `summary`; a restore names in `restored_from` the revision whose text it took. The
-- other columns are the page's fields as that save left them.
CREATE TABLE IF NOT EXISTS `page_revision` (
  `page` CHAR(24) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `number` INT NOT NULL,
  `author` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  `saved` BIGINT NOT NULL,
  `summary` VARCHAR(200) NOT NULL DEFAULT '',
  `restored_from` INT NULL,
  `name` VARCHAR(200) NOT NULL,
  `category` VARCHAR(100) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  `fictional_time` BIGINT NULL,
  `fictional_offset` SMALLINT NOT NULL DEFAULT 0,
  `primary_tag` VARCHAR(24) CHARACTER SET utf8 COLLATE utf8_general_ci NULL,
  `body` MEDIUMTEXT NOT NULL,
  PRIMARY KEY (`page`, `number`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row (id 1) that every save of a page changes: `version` grows with each, so that
-- an instance learns of other instances' saves by reading it. A new page takes the next
-- `pages` as its `seq` and a publish time after `published` (microseconds since 1970,
-- UTC); saves that change the row wait for each other.
CREATE TABLE IF NOT EXISTS `page_state` (
  `id` TINYINT NOT NULL,
  `pages` BIGINT NOT NULL,
  `version` BIGINT NOT NULL,
  `published` BIGINT NOT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
INSERT IGNORE INTO `page_state` (`id`, `pages`, `version`, `published`)
  SELECT 1, COUNT(*), 0, COALESCE(MAX(`published`), 0) FROM `page`;

-- Every tag of every page as its current revision has them, the primary tag included:
-- one row a pair. `seq` and `published` are the page's, copied so that a tag's list is
-- a range of its rows in publication order, and the active tags a range of recent rows.
CREATE TABLE IF NOT EXISTS `page_tag` (
  `tag` VARCHAR(24) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
  `seq` BIGINT NOT NULL,
  `page` CHAR(24) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `published` BIGINT NOT NULL,
  PRIMARY KEY (`tag`, `seq`),
  UNIQUE KEY `page_tag_page` (`page`, `tag`),
  KEY `page_tag_published` (`published`, `tag`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- The tags each reader marked as a favourite. `user` is the `user` table's id.
CREATE TABLE IF NOT EXISTS `favorite_tag` (
  `user` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `tag` VARCHAR(24) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
  `added` BIGINT NOT NULL,
  PRIMARY KEY (`user`, `tag`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- The address of a reader's feed of favourite tags carries a random token; `digest` is
-- its SHA-256 digest in hexadecimal, and the token itself is stored nowhere. One token a
-- reader: a new one replaces the row, which ends the old address. `created` in
-- microseconds since 1970 (UTC).
CREATE TABLE IF NOT EXISTS `feed_token` (
  `user` VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  `digest` CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `created` BIGINT NOT NULL,
  PRIMARY KEY (`user`),
  UNIQUE KEY `feed_token_digest` (`digest`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
