<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>MainWindow</name>
    <message>
        <source>An update is already running.</source>
        <translation>已有一个更新程序正在运行。</translation>
    </message>
    <message>
        <source>Update Error: Redirected to %1 (HTTP status %2).</source>
        <translation>更新错误：被转到 %1（HTTP 状态 %2）。</translation>
    </message>
    <message>
        <source>Update Error: Empty answer (HTTP status %1).</source>
        <translation>更新错误：应答为空（HTTP 状态 %1）。</translation>
    </message>
    <message>
        <source>Update Error: Empty answer.</source>
        <translation>更新错误：应答为空。</translation>
    </message>
    <message>
        <source>Update Error: The update package is not signed.</source>
        <translation>更新错误：更新包没有签名。</translation>
    </message>
    <message>
        <source>Update Error: The package signature cannot be read.</source>
        <translation>更新错误：无法读取更新包的签名。</translation>
    </message>
    <message>
        <source>Update Error: Legacy signatures are not accepted.</source>
        <translation>更新错误：不接受旧式签名。</translation>
    </message>
    <message>
        <source>Update Error: The package is signed by an unknown key.</source>
        <translation>更新错误：更新包由未知的密钥签名。</translation>
    </message>
    <message>
        <source>Update Error: The package does not match its signature.</source>
        <translation>更新错误：更新包与其签名不符。</translation>
    </message>
    <message>
        <source>Update Error: The signature's trusted comment was altered.</source>
        <translation>更新错误：签名的可信注释已被篡改。</translation>
    </message>
    <message>
        <source>Update Error: The answer&apos;s key list cannot be read.</source>
        <translation>更新错误：无法读取应答中的密钥列表。</translation>
    </message>
    <message>
        <source>Update Error: The answer&apos;s key list is not signed by a root key.</source>
        <translation>更新错误：应答中的密钥列表不是由根密钥签名的。</translation>
    </message>
    <message>
        <source>Update Error: The answer carries no signed statement of the current release.</source>
        <translation>更新错误：应答没有带当前版本的签名声明。</translation>
    </message>
    <message>
        <source>Update Error: The answer&apos;s statement cannot be read.</source>
        <translation>更新错误：无法读取应答中的声明。</translation>
    </message>
    <message>
        <source>Update Error: The answer&apos;s statement is not signed by a freshness key.</source>
        <translation>更新错误：应答中的声明不是由时效密钥签名的。</translation>
    </message>
    <message>
        <source>Update Error: The answer&apos;s statement expired on %1; the update service is out of date.</source>
        <translation>更新错误：应答中的声明已于 %1 过期；更新服务已过时。</translation>
    </message>
    <message>
        <source>Update Error: The answer&apos;s statement %1 is older than statement %2, seen before.</source>
        <translation>更新错误：应答中的声明 %1 早于之前见过的声明 %2。</translation>
    </message>
    <message>
        <source>Update Error: The answer offers no update, but its statement names %1 as the latest release.</source>
        <translation>更新错误：应答未提供更新，但其声明指明最新版本为 %1。</translation>
    </message>
    <message>
        <source>Update Error: The answer offers %1, but its statement names %2 as the latest release.</source>
        <translation>更新错误：应答提供的是 %1，但其声明指明最新版本为 %2。</translation>
    </message>
    <message>
        <source>Update Error: The answer&apos;s statement does not name the package&apos;s signature.</source>
        <translation>更新错误：应答中的声明没有指明该更新包的签名。</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>正在下载文件...</translation>
    </message>
    <message>
        <source>Error opening save file: %1</source>
        <translation>无法保存更新文件：%1</translation>
    </message>
    <message>
        <source>Error saving: %1</source>
        <translation>保存错误：%1</translation>
    </message>
    <message>
        <source>Network Error: %1</source>
        <translation>网络错误：%1</translation>
    </message>
    <message>
        <source>No update.</source>
        <translation>目前您的是最新版Tarnwick程序，不需要更新。</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Please wait...</source>
        <translation>请稍后...</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>重试</translation>
    </message>
    <message>
        <source>Start...</source>
        <translation>开始更新...</translation>
    </message>
    <message>
        <source>Unzip: %1</source>
        <translation>正在解压文件：%1</translation>
    </message>
    <message>
        <source>Updaing...</source>
        <translation>正在更新...</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>更新</translation>
    </message>
    <message>
        <source>Update Browser.</source>
        <translation>浏览器更新.</translation>
    </message>
    <message>
        <source>Update Error: </source>
        <translation>更新错误：</translation>
    </message>
    <message>
        <source>Update Finished.</source>
        <translation>更新完成.</translation>
    </message>
    <message>
        <source>Version: %1</source>
        <translation>版本：%1</translation>
    </message>
    <message>
        <source>Download: %1 MiB</source>
        <translation>下载大小：%1 MiB</translation>
    </message>
    <message>
        <source>Show Details...</source>
        <translation>显示详细信息...</translation>
    </message>
    <message>
        <source>Hide Details...</source>
        <translation>隐藏详细信息...</translation>
    </message>
    <message>
        <source>Update Now. 

</source>
        <translation>发现新的程序，您是否现在更新。
</translation>
    </message>
    <message>
        <source>Update TWK Browser</source>
        <translation>更新Tarnwick浏览器</translation>
    </message>
    <message>
        <source>Tarnwick Browser runing.</source>
        <translation>Tarnwick浏览器正在运行.</translation>
    </message>
    <message>
        <source>Tarnwick Browser runing.
 Close. 

</source>
        <translation>Tarnwick浏览器正在运行，请先关闭浏览器后单击重试按钮。</translation>
    </message>
    <message>
        <source>Update Error: The update package cannot be read.</source>
        <translation>更新错误：无法读取更新包。</translation>
    </message>
    <message>
        <source>Update Error: Cannot unpack %1.</source>
        <translation>更新错误：无法解压文件：%1。</translation>
    </message>
    <message>
        <source>Error saving: %1: %2</source>
        <translation>保存错误：%1：%2</translation>
    </message>
    <message>
        <source>Error saving: %1: cannot create the folder</source>
        <translation>保存错误：%1：无法创建文件夹</translation>
    </message>
    <message>
        <source>The connection ended before the whole package arrived.</source>
        <translation>连接在更新包完整到达之前就中断了。</translation>
    </message>
    <message>
        <source>Nothing arrived for %1 seconds.</source>
        <translation>%1 秒内没有收到任何数据。</translation>
    </message>
    <message>
        <source>The service did not answer within %1 seconds.</source>
        <translation>更新服务在 %1 秒内没有完成应答。</translation>
    </message>
    <message>
        <source>Less than %1 bytes a second arrived for %2 seconds.</source>
        <translation>%2 秒内每秒收到的数据不足 %1 字节。</translation>
    </message>
    <message>
        <source>Update Error: The lock file %1 cannot be made.</source>
        <translation>更新错误：无法创建锁文件 %1。</translation>
    </message>
    <message>
        <source>Update Error: The signature does not name the release it signs.</source>
        <translation>更新错误：签名没有注明它所签的版本。</translation>
    </message>
    <message>
        <source>Update Error: The update is signed for another product: %1.</source>
        <translation>更新错误：此更新是为另一个产品签名的：%1。</translation>
    </message>
    <message>
        <source>Update Error: The update is signed for no target; this updater takes %1.</source>
        <translation>更新错误：此更新的签名没有注明目标；本更新程序只接受 %1。</translation>
    </message>
    <message>
        <source>Update Error: The update is signed for %1; this updater takes no target.</source>
        <translation>更新错误：此更新是为 %1 签名的；本更新程序不接受注明目标的更新。</translation>
    </message>
    <message>
        <source>Update Error: The update is signed for %1, not for %2.</source>
        <translation>更新错误：此更新是为 %1 签名的，而不是为 %2。</translation>
    </message>
    <message>
        <source>Update Error: The signed version %1 is not newer than the installed version %2.</source>
        <translation>更新错误：签名的版本 %1 不比已安装的版本 %2 新。</translation>
    </message>
    <message>
        <source>Update Error: The signed version %1 is not the offered version %2.</source>
        <translation>更新错误：签名的版本 %1 不是提供的版本 %2。</translation>
    </message>
    <message>
        <source>Update Error: The signature is for %1, not for %2.</source>
        <translation>更新错误：签名属于 %1，而不是 %2。</translation>
    </message>
    <message>
        <source>Update Error: The signed update starts from version %1, not from the installed version %2.</source>
        <translation>更新错误：签名的更新从版本 %1 开始，而不是从已安装的版本 %2 开始。</translation>
    </message>
    <message>
        <source>The installed files differ from version %1; downloading the whole update.</source>
        <translation>已安装的文件与版本 %1 不同；正在下载完整的更新。</translation>
    </message>
    <message>
        <source>Update Error: The package does not have its signed size of %1 bytes.</source>
        <translation>更新错误：更新包的大小不是签名所写的 %1 字节。</translation>
    </message>
    <message>
        <source>Update Error: The answer is over %1 KiB.</source>
        <translation>更新错误：应答超过 %1 KiB。</translation>
    </message>
    <message>
        <source>Update Error: The package address %1 is not https, as the check was.</source>
        <translation>更新错误：更新包地址 %1 不是 https，而检查是通过 https 进行的。</translation>
    </message>
    <message>
        <source>Update Error: The package address %1 is not an http or https address.</source>
        <translation>更新错误：更新包地址 %1 不是 http 或 https 地址。</translation>
    </message>
    <message>
        <source>Update Error: The package needs %1 bytes, but %2 has %3 bytes free.</source>
        <translation>更新错误：更新包需要 %1 字节，但 %2 只有 %3 字节可用空间。</translation>
    </message>
    <message>
        <source>Update Error: The package's directory holds %1 entries, but its end record counts %2.</source>
        <translation>更新错误：更新包的目录有 %1 个条目，但其结束记录写的是 %2 个。</translation>
    </message>
    <message>
        <source>Update Error: The package's entries %1 and %2 share their data.</source>
        <translation>更新错误：更新包的条目 %1 和 %2 共用同一段数据。</translation>
    </message>
    <message>
        <source>Update Error: The package's entry %1 runs into its directory.</source>
        <translation>更新错误：更新包的条目 %1 的数据伸入了包的目录。</translation>
    </message>
    <message>
        <source>Update Error: The package holds %1 and %2, which Windows takes for one name.</source>
        <translation>更新错误：更新包中有 %1 和 %2，Windows 会把它们当作同一个名称。</translation>
    </message>
    <message>
        <source>Update Error: The package holds %1 as a file, and %2 needs it as a folder.</source>
        <translation>更新错误：更新包中 %1 是一个文件，而 %2 需要它是一个文件夹。</translation>
    </message>
    <message>
        <source>Update Error: The package holds %1, a name that Windows reserves for a device.</source>
        <translation>更新错误：更新包中有 %1，这是 Windows 保留给设备的名称。</translation>
    </message>
    <message>
        <source>Update Error: The package holds %1, a name with a character that Windows does not allow.</source>
        <translation>更新错误：更新包中有 %1，其名称含有 Windows 不允许的字符。</translation>
    </message>
    <message>
        <source>Update Error: The package holds %1, a name ending in a dot or a space, which Windows drops.</source>
        <translation>更新错误：更新包中有 %1，其名称以句点或空格结尾，Windows 会将其去掉。</translation>
    </message>
    <message>
        <source>Update Error: The package holds %1, a name the updater keeps for itself.</source>
        <translation>更新错误：更新包中有 %1，这是更新程序留给自己的名称。</translation>
    </message>
    <message>
        <source>Update Error: The package's file list %1 is damaged or not the one that was signed.</source>
        <translation>更新错误：更新包的文件列表 %1 已损坏，或不是签名时的那一份。</translation>
    </message>
    <message>
        <source>Update Error: The package's %1 is not the file its list names.</source>
        <translation>更新错误：更新包中的 %1 与其文件列表所记的文件不符。</translation>
    </message>
    <message>
        <source>Update Error: The package holds %1, which Windows takes for the installed %2.</source>
        <translation>更新错误：更新包中有 %1，Windows 会把它当作已安装的 %2。</translation>
    </message>
    <message>
        <source>Update Error: The installation folder %1 cannot be written: %2</source>
        <translation>更新错误：无法写入安装文件夹 %1：%2</translation>
    </message>
    <message>
        <source>Administrator rights are needed to update %1.</source>
        <translation>需要管理员权限才能更新 %1。</translation>
    </message>
    <message>
        <source>Update Error: %1 is a system folder, not the browser's installation.</source>
        <translation>更新错误：%1 是系统文件夹，不是浏览器的安装文件夹。</translation>
    </message>
    <message>
        <source>Update Error: %1 is the home folder, not the browser's installation.</source>
        <translation>更新错误：%1 是用户主文件夹，不是浏览器的安装文件夹。</translation>
    </message>
    <message>
        <source>Update Error: The installation folder %1 cannot be opened.</source>
        <translation>更新错误：无法打开安装文件夹 %1。</translation>
    </message>
</context>
</TS>
