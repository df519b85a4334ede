-- Adds what finding pages needs: the tags of each page, readers' favourite tags, the
-- tokens of their feeds, and a full-text index over the pages' names and bodies; and
-- moves `tag` to utf8mb4, so that a tag's name may hold any character. Every statement
-- may run again on a database that has them already; every row is kept, and a program
-- of the previous version works on as before (it never reads the new tables).

-- utf8mb4_general_ci compares as utf8_general_ci did: IDs and names stay
-- case-insensitive, and no two rows that were distinct become equal.
ALTER TABLE `tag` CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;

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

-- Pages saved before tags on pages carry their primary tag in their list from now on.
INSERT IGNORE INTO `page_tag` (`tag`, `seq`, `page`, `published`)
  SELECT `primary_tag`, `seq`, `id`, `published` FROM `page` WHERE `primary_tag` IS NOT NULL;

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

-- Search over the current name and body of each page.
ALTER TABLE `page` ADD FULLTEXT INDEX IF NOT EXISTS `page_text` (`name`, `body`);
