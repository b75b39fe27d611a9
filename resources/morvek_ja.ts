<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja_JP" sourcelanguage="en_US">
<context>
    <name>Dialog</name>
    <message>
        <source>&lt;a href=&quot;dummy&quot;&gt;Homepage&lt;/a&gt;</source>
        <translation>&lt;a href=&quot;dummy&quot;&gt;ホームページ&lt;/a&gt;</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>閉じる</translation>
    </message>
    <message>
        <source>Product Information</source>
        <translation>製品情報</translation>
    </message>
    <message>
        <source>ProductCopyright</source>
        <translation>ProductCopyright</translation>
    </message>
    <message>
        <source>This program uses &lt;a href=&quot;https://www.qt.io/&quot;&gt;Qt&lt;/a&gt; under LGPL license.</source>
        <translation>このプログラムはLGPLライセンスの下に&lt;a href=&quot;https://www.qt.io/&quot;&gt;Qt&lt;/a&gt;を使用します。</translation>
    </message>
    <message>
        <source>Version X.X.X.X</source>
        <translation>バージョン&#x3000;XXXX</translation>
    </message>
    <message>
        <source>XXXXXXXXXX</source>
        <translation>XXXXXXXXXX</translation>
    </message>
</context>
<context>
    <name>FormProductInfo</name>
    <message>
        <source>Product Information</source>
        <translation>製品情報</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>バージョン %1</translation>
    </message>
</context>
<context>
    <name>Morvek</name>
    <message>
        <source>Canceled...</source>
        <translation>中断中...</translation>
    </message>
    <message>
        <source>Cannot open file for reading: %1</source>
        <translation>ファイルを読み込み専用で開くことが出来ません。: %1</translation>
    </message>
    <message>
        <source>Cannot open file for writing: %1</source>
        <translation>ファイルを書き込み専用で開くことが出来ません。: %1</translation>
    </message>
    <message>
        <source>Devices</source>
        <translation>デバイス</translation>
    </message>
    <message>
        <source>Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File Open Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No Device Found.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OK.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please Wait...</source>
        <translation>お待ちください...</translation>
    </message>
    <message>
        <source>Ready.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Running...</source>
        <translation>動作中...</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>スタート</translation>
    </message>
    <message>
        <source>txt files (*.txt)</source>
        <translation>テキストファイル (*.txt)</translation>
    </message>
    <message>
        <source>Not a regular file</source>
        <translation>通常のファイルではありません</translation>
    </message>
    <message>
        <source>Refused to follow a symbolic link that another user owns in a shared folder</source>
        <translation>共有フォルダー内の他のユーザーが所有するシンボリックリンクはたどりません</translation>
    </message>
    <message>
        <source>No copy of the old content could be kept: %1</source>
        <translation>元の内容の控えを作れません: %1</translation>
    </message>
    <message>
        <source>the old content could not be put back: %1</source>
        <translation>元の内容を戻せませんでした: %1</translation>
    </message>
</context>
<context>
    <name>MorvekClass</name>
    <message>
        <source>2009/04/06 00:00:00
Ready</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>About Qt</source>
        <translation>Qtについて</translation>
    </message>
    <message>
        <source>CPU</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Clear Log</source>
        <translation>ログを消す</translation>
    </message>
    <message>
        <source>File(&amp;F)</source>
        <translation>ファイル(&amp;F)</translation>
    </message>
    <message>
        <source>Help(&amp;H)</source>
        <translation>ヘルプ(&amp;H)</translation>
    </message>
    <message>
        <source>Morvek</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open(&amp;O)</source>
        <translation>開く(&amp;O)</translation>
    </message>
    <message>
        <source>Product Info</source>
        <translation>製品情報</translation>
    </message>
    <message>
        <source>SCL</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>SDA</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Save as(&amp;S)</source>
        <translation>名前を付けて保存(&amp;S)</translation>
    </message>
    <message>
        <source>Start</source>
        <translation>スタート</translation>
    </message>
    <message>
        <source>Word wrap</source>
        <translation>右端で折り返す</translation>
    </message>
</context>
</TS>
